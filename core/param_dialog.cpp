// The line-parameter dialog: a menu of the six line fields with their
// current values, and the time stamps and local echo after them; for the
// chosen field a menu of its values.
//
// Speed and flow control act on the open line at once and are kept in the
// settings, so a later reopening keeps them; port, word length, stop bits and
// parity take effect by closing the port and opening it again, and when the
// new settings cannot be opened the old ones are opened again. The time
// stamps and the echo need no line: they act from the next byte.
#include "core/param_dialog.h"

#include <cstdint>
#include <cstring>

#include "core/config.h"
#include "core/console.h"
#include "core/terminal_choice.h"
#include "platform/pc.h"
#include "screen/screen_state.h"
#include "screen/window.h"
#include "serial/com.h"
#include "serial/speeds.h"
#include "tsubame_core_dialog_texts.h"

namespace {

constexpr int field_count = 8;
constexpr int name_len = 12;
constexpr int value_len = 6;
constexpr int label_size = 20;  // name, value label, NUL

constexpr int16_t field_menu_x = 20;
constexpr int16_t field_menu_y = 1;
constexpr int16_t value_menu_x = 41;

// The port list shows each port's line beside its number, after a blank, in
// as much of the screen as there is right of the field menu: at most this
// many bytes of it.
constexpr int line_shown_max = 60;
constexpr int port_label_size = value_len + 1 + line_shown_max + 1;

static_assert(param_name_port_len == name_len && param_name_speed_len == name_len &&
              param_name_data_len == name_len && param_name_stop_len == name_len &&
              param_name_parity_len == name_len && param_name_flow_len == name_len &&
              param_name_stamps_len == name_len && param_name_echo_len == name_len);
static_assert(param_port_0_len == value_len && param_port_1_len == value_len &&
              param_port_2_len == value_len && param_port_3_len == value_len);
static_assert(param_speed_115200_len == value_len && param_speed_57600_len == value_len &&
              param_speed_38400_len == value_len && param_speed_19200_len == value_len &&
              param_speed_9600_len == value_len && param_speed_4800_len == value_len &&
              param_speed_2400_len == value_len && param_speed_1200_len == value_len &&
              param_speed_300_len == value_len);
static_assert(param_data_7_len == value_len && param_data_8_len == value_len &&
              param_stop_1_len == value_len && param_stop_2_len == value_len);
static_assert(param_parity_none_len == value_len && param_parity_even_len == value_len &&
              param_parity_odd_len == value_len);
static_assert(param_flow_none_len == value_len && param_flow_hard_len == value_len &&
              param_flow_soft_len == value_len && param_flow_both_len == value_len);
static_assert(param_stamps_off_len == value_len && param_stamps_time_len == value_len &&
              param_stamps_iso_len == value_len && param_stamps_delta_len == value_len &&
              param_echo_off_len == value_len && param_echo_on_len == value_len);
static_assert(name_len + value_len < label_size);

enum field_index {
    field_port,
    field_speed,
    field_data,
    field_stop,
    field_parity,
    field_flow,
    field_stamps,
    field_echo
};

// Each field's values in list order, with the setting each stands for
// (the flow value is xflow * 2 + ctsrts).
struct field_def {
    const char* name;
    const char* const* labels;
    const char* hotkeys;
    const int32_t* values;
    int16_t count;
};

const char* const port_labels[] = {param_port_0, param_port_1, param_port_2, param_port_3};
const char* const speed_labels[] = {param_speed_115200, param_speed_57600, param_speed_38400,
                                    param_speed_19200,  param_speed_9600,  param_speed_4800,
                                    param_speed_2400,   param_speed_1200,  param_speed_300};
const char* const data_labels[] = {param_data_7, param_data_8};
const char* const stop_labels[] = {param_stop_1, param_stop_2};
const char* const parity_labels[] = {param_parity_none, param_parity_even, param_parity_odd};
const char* const flow_labels[] = {param_flow_none, param_flow_hard, param_flow_soft,
                                   param_flow_both};
const char* const stamps_labels[] = {param_stamps_off, param_stamps_time, param_stamps_iso,
                                     param_stamps_delta};
const char* const echo_labels[] = {param_echo_off, param_echo_on};

const int32_t port_values[] = {0, 1, 2, 3};
// Fastest first, as the line offers them; the hot keys count down from 8,
// so 6 stays 38400 and 0 stays 300.
const int32_t* const speed_values = com_speeds;
static_assert(sizeof speed_labels / sizeof speed_labels[0] == com_speed_count);
const int32_t data_values[] = {7, 8};
const int32_t stop_values[] = {1, 2};
const int32_t parity_values[] = {0, 3, 1};
const int32_t flow_values[] = {0, 1, 2, 3};
const int32_t stamps_values[] = {
    static_cast<int32_t>(stamp_format::off), static_cast<int32_t>(stamp_format::time),
    static_cast<int32_t>(stamp_format::iso), static_cast<int32_t>(stamp_format::delta)};
const int32_t echo_values[] = {0, 1};

const field_def fields[field_count] = {
    {param_name_port, port_labels, "0123", port_values, 4},
    {param_name_speed, speed_labels, "876543210", speed_values, com_speed_count},
    {param_name_data, data_labels, "78", data_values, 2},
    {param_name_stop, stop_labels, "12", stop_values, 2},
    {param_name_parity, parity_labels, "210", parity_values, 3},
    {param_name_flow, flow_labels, "NHSB", flow_values, 4},
    {param_name_stamps, stamps_labels, "NTID", stamps_values, 4},
    {param_name_echo, echo_labels, "NE", echo_values, 2},
};

const char field_hotkeys[] = "CBDSPFTE";

struct dialog_module {
    comm_settings_t settings_edit;
    char labels[field_count][label_size];
    const char* label_ptrs[field_count];
    int16_t positions[field_count];  // each field's current value in its list
    int16_t field;                   // the field chosen last
    char port_labels[4][port_label_size];
    const char* port_label_ptrs[4];
};

dialog_module dlg;

// The open line's flow control, or the settings' when no line is open.
int32_t current_flow() {
    if (com_is_open()) return com_flow();
    return (comm_settings.xflow ? 2 : 0) + (comm_settings.ctsrts ? 1 : 0);
}

int32_t current_value(int f) {
    switch (f) {
        case field_port:
            return comm_settings.port;
        case field_speed:
            return comm_settings.baud;
        case field_data:
            return comm_settings.data_bits;
        case field_stop:
            return comm_settings.stop_bits;
        case field_parity:
            return comm_settings.parity;
        case field_stamps:
            return static_cast<int32_t>(console_settings.stamps);
        case field_echo:
            return console_settings.echo;
        default:
            return current_flow();
    }
}

// A value that is not in the list shows as the first entry.
int16_t position_of(const field_def& def, int32_t value) {
    for (int16_t k = 0; k < def.count; ++k) {
        if (def.values[k] == value) return k;
    }
    return 0;
}

void build_labels() {
    for (int f = 0; f < field_count; ++f) {
        const field_def& def = fields[f];
        dlg.positions[f] = position_of(def, current_value(f));
        std::memcpy(dlg.labels[f], def.name, name_len);
        std::memcpy(dlg.labels[f] + name_len, def.labels[dlg.positions[f]], value_len);
        dlg.labels[f][name_len + value_len] = '\0';
        dlg.label_ptrs[f] = dlg.labels[f];
    }
}

// The settings and the open line alike; the driver lifts what a direction
// switched off still holds back.
void set_flow(int32_t flow) {
    comm_settings.ctsrts = static_cast<int16_t>((flow & com_flow_cts_rts) ? 1 : 0);
    comm_settings.xflow = static_cast<int16_t>((flow & com_flow_xon_xoff) ? 1 : 0);
    com_set_flow(static_cast<int>(flow));
}

void store_choice(int f, int32_t value) {
    switch (f) {
        case field_port:
            dlg.settings_edit.port = static_cast<int16_t>(value);
            break;
        case field_speed:
            comm_settings.baud = value;
            com_set_speed(value);
            break;
        case field_data:
            dlg.settings_edit.data_bits = static_cast<int16_t>(value);
            break;
        case field_stop:
            dlg.settings_edit.stop_bits = static_cast<int16_t>(value);
            break;
        case field_parity:
            dlg.settings_edit.parity = static_cast<int16_t>(value);
            break;
        case field_stamps:
            console_settings.stamps = static_cast<stamp_format>(value);
            break;
        case field_echo:
            console_settings.echo = static_cast<uint8_t>(value);
            break;
        default:
            set_flow(value);
            break;
    }
}

// The port list's labels: each number, a blank and what the port's line is
// (a device path, exec:, tcp: or telnet:), as wide as the longest one needs
// and the screen has room for. A longer line is shown by its start; a byte
// other than printable ASCII is shown as "?", as the line comes from the
// environment or the command line. The label width.
int16_t build_port_labels() {
    int room = scr.screen_cols - value_menu_x - 4 - value_len - 1;
    if (room > line_shown_max) room = line_shown_max;
    if (room < 0) room = 0;
    int widest = 0;
    char shown[4][line_shown_max + 1];
    for (int port = 0; port < 4; ++port) {
        const char* name = bios_com_line_name(port);
        const int len = static_cast<int>(std::strlen(name));
        int n = 0;
        for (; n < len && n < room; ++n) {
            const auto b = static_cast<uint8_t>(name[n]);
            shown[port][n] = b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '?';
        }
        if (len > room && room >= 3) std::memcpy(shown[port] + room - 3, "...", 3);
        shown[port][n] = '\0';
        if (n > widest) widest = n;
    }
    const int width = widest > 0 ? value_len + 1 + widest : value_len;
    for (int port = 0; port < 4; ++port) {
        char* label = dlg.port_labels[port];
        std::memset(label, ' ', static_cast<size_t>(width));
        std::memcpy(label, port_labels[port], value_len);
        std::memcpy(label + value_len + 1, shown[port], std::strlen(shown[port]));
        label[width] = '\0';
        dlg.port_label_ptrs[port] = label;
    }
    return static_cast<int16_t>(width);
}

// Runs the value menu of field f; stores a choice.
void choose_value(int f) {
    const field_def& def = fields[f];
    const bool port = f == field_port;
    const int16_t width = port ? build_port_labels() : static_cast<int16_t>(value_len);
    menu_def menu = {port ? dlg.port_label_ptrs : def.labels,
                     def.hotkeys,
                     width,
                     def.count,
                     dlg.positions[f],
                     value_menu_x,
                     static_cast<int16_t>(f + 1)};
    int handle = menu_open(&menu);
    if (handle < 0) return;
    int k = menu_select(handle);
    if (k >= 0 && k < def.count) store_choice(f, def.values[k]);
    menu_close(handle);
}

// The edited settings, or the previous ones when those cannot be opened.
// With neither there is no line. Another port's line may speak another
// code (an exec: line the locale's).
void reopen_port() {
    com_close();
    if (com_open(&dlg.settings_edit) == 0) {
        const bool moved = comm_settings.port != dlg.settings_edit.port;
        comm_settings = dlg.settings_edit;
        if (moved) select_host_code();
        return;
    }
    message_box(param_port_failed);
    com_open(&comm_settings);
}

}  // namespace

void param_dialog_reset() {
    dlg = dialog_module{};
}

void param_dialog() {
    dlg.field = 0;
    for (;;) {
        dlg.settings_edit = comm_settings;
        build_labels();
        menu_def menu = {dlg.label_ptrs, field_hotkeys, name_len + value_len, field_count,
                         dlg.field,      field_menu_x,  field_menu_y};
        int handle = menu_open(&menu);
        if (handle < 0) return;
        int f = menu_select(handle);
        if (f < 0 || f >= field_count) {
            menu_close(handle);
            return;
        }
        dlg.field = static_cast<int16_t>(f);

        choose_value(f);
        if (f == field_port || f == field_data || f == field_stop || f == field_parity)
            reopen_port();
        menu_close(handle);
    }
}
