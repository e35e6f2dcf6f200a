// The file-level dialogue of a transfer: T packets, the download and the
// upload.
#pragma once

#include <cstdint>

#include "bplus/packet.h"

struct dos_file;

// Dispatches a T packet; in_download is non-zero inside a download, whose
// open file is `file`. Results as the packet's subtype decides: 1 after "TC",
// 2 after "TI", 3 after "Tf", a transfer's result for "D"/"U"/"u", -1 on failure.
int16_t handle_t_packet(packet_buffer* packet, int in_download, dos_file* file);
// Keeps the host's name (n bytes) in host_file_name, confined to the current
// directory: 0, or -1 when n <= 0 or without memory.
int set_t_filename(const uint8_t* text, int n);
// Fills file_info from a "TI" packet: 0, or -1 (the record stays invalid)
// when the packet is malformed or cut short.
int16_t parse_ti_packet(packet_buffer* packet);
// "TC" in a download: closes the file, acknowledges, dates the file from a
// valid file_info. 1, or -1 after "EError during close".
int16_t finish_download(packet_buffer* packet, dos_file* file);
// The host's "Tu": acknowledged; the upload from the host's length on when
// the local file holds that many bytes with the host's check, else "Fr".
// The upload's result, or -1.
int16_t upload_resume_packet(packet_buffer* packet);
int16_t refuse_resume();  // sends "Fr" (fail_state unchanged); -1

// The host's "TD" packet: 1 when the file was received and closed, -1 on failure.
int16_t download(packet_buffer* packet);
// local_file_name from host_file_name, the existing-file question asked: 0,
// or -1 when there is no usable name or the user gave up.
int prepare_download_name();
// local_file_name opened with mode; a file that cannot be created under its
// name goes to a fresh temporary name instead (mode not "r..."). Null when
// neither works.
dos_file* open_local_file(const char* mode);
// A new file ("wb") under a fresh temporary name, in the download directory
// when the session has one, which becomes local_file_name; null (the name
// kept) when none can be created.
dos_file* open_temp_file();
int ask_replace_after_refusal();  // 1 to empty the file and start again, 0 for a new file
void ask_delete_partial();        // deletes local_file_name when the user says yes

// The host's "TU" packet or null, and an open positioned file or null: 1
// when the file was sent and "TC" acknowledged, else a negative result.
int16_t upload(packet_buffer* packet, dos_file* file);
// The file the host named (file_info prepared for it), else one the user
// names: open for reading, its name in local_file_name; null when there is
// none.
dos_file* open_next_upload();
// Asks for names until one opens; null when the answer is empty or cancelled.
dos_file* ask_upload_name();
// file_info for local_file_name, valid when its size, date and time were read.
void prepare_file_info();
// The file's size with its position kept; -1 when it cannot be found.
int32_t file_size_of(dos_file* file);

void transfer_reset();  // names freed, state cleared. For tests.
