// The demo host: a small bulletin board in Japanese (Shift-JIS) on its
// standard input and output, so that TSUBAME can reach it as
// TSUBAME_COM1=exec:demo-host. It shows a welcome screen and a menu: a few
// messages to read, a sample file to download and a file to upload by
// B Plus, a long text for the backlog viewer, and goodbye.
//
// The transfers are tools/bplus-host's: the board runs it with the line as
// its standard input and output once the user has opened TSUBAME's transfer
// window, and reads the outcome from its report.
//
// usage: demo-host [--bplus-host PATH] [--files DIR] [--pace BPS]
//   --bplus-host  the B Plus host (default: bplus-host beside demo-host)
//   --files       where the sample file is (default: the source tree's
//                 tools/demo-files)
//   --pace        send at most BPS bit/s, 10 bits a byte, as a modem line of
//                 that speed would: the board's texts and both directions of
//                 its transfers (default 0: as fast as the line takes them)
// Uploads go to $TSUBAME_DEMO_INBOX, else to a new directory in $TMPDIR.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "demo-host_demo_texts.h"

#ifndef TSUBAME_DEMO_FILES
#define TSUBAME_DEMO_FILES "demo-files"
#endif

namespace {

constexpr char sample_name[] = "SAMPLE.TXT";
constexpr long max_pace = 1000000;  // bit/s
// A paced line sends in bursts of this long, so that a text comes out at
// its speed without a write for every byte.
constexpr double pace_burst_s = 0.02;
constexpr int line_max = 40;            // bytes the user may type on one line
constexpr int upload_name_max = 12;     // an 8.3 name, which TSUBAME looks up as given
constexpr int protocol_quiet_ms = 500;  // protocol bytes end when the line is this quiet
constexpr int failure_quiet_ms = 2500;  // longer than TSUBAME's drain waits after a failure
constexpr int long_chapters = 25;
constexpr char transfer_timeout[] = "120";  // the user may take a while over TSUBAME's questions
constexpr char transfer_linger[] = "1";

constexpr int ctl_dle = 0x10;
constexpr int ctl_enq = 0x05;
constexpr int ctl_cr = 0x0D;
constexpr int ctl_bs = 0x08;
constexpr int ctl_del = 0x7F;

// What the user's side sends when TSUBAME's transfer window opens.
constexpr unsigned char ready_answer[] = {ctl_dle, '+', '+', ctl_dle, '0'};

// next_input's codes besides a byte.
constexpr int input_hangup = -1;
constexpr int input_ready = -2;  // TSUBAME's transfer window opened
constexpr int input_quiet = -3;  // read_byte: nothing came in time

struct text {
    const char* bytes;
    int len;
};

const text welcome_rows[] = {
    {welcome_1, welcome_1_len}, {welcome_2, welcome_2_len}, {welcome_3, welcome_3_len},
    {welcome_4, welcome_4_len}, {welcome_5, welcome_5_len}, {welcome_6, welcome_6_len},
    {welcome_7, welcome_7_len}, {welcome_8, welcome_8_len}, {welcome_9, welcome_9_len},
};

struct message {
    text head;
    text body;
};

const message messages[] = {
    {{msg_1, msg_1_len}, {msg_1_body, msg_1_body_len}},
    {{msg_2, msg_2_len}, {msg_2_body, msg_2_body_len}},
    {{msg_3, msg_3_len}, {msg_3_body, msg_3_body_len}},
    {{msg_4, msg_4_len}, {msg_4_body, msg_4_body_len}},
};
constexpr int message_count = sizeof messages / sizeof messages[0];

const char* const long_lines[] = {long_1, long_2, long_3, long_4,  long_5,  long_6,
                                  long_7, long_8, long_9, long_10, long_11, long_12};
constexpr int long_lines_per_chapter = sizeof long_lines / sizeof long_lines[0];

// The board's state.
struct board_state {
    std::string bplus_host;
    std::string files_dir;
    long pace;          // bit/s, 0 for none
    double pace_next;   // the monotonic time from which the next byte may go
    std::string inbox;  // made on the first upload
    int uploads;        // files received
    bool stray_ready;   // the transfer window opened with no transfer to run
};

board_state board;

// ---- the line --------------------------------------------------------------

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool write_all(const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p = {STDOUT_FILENO, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Writes at the board's pace: a burst at a time, each when the line's
// speed allows it, waiting in poll meanwhile.
bool write_paced(const char* data, size_t len) {
    if (board.pace <= 0) return write_all(data, len);
    const double rate = static_cast<double>(board.pace) / 10.0;  // bytes per second
    const size_t burst = std::max<size_t>(1, static_cast<size_t>(rate * pace_burst_s));
    while (len > 0) {
        double now = now_s();
        if (now < board.pace_next) {
            int ms = static_cast<int>((board.pace_next - now) * 1000.0) + 1;
            poll(nullptr, 0, ms);
            continue;
        }
        size_t n = std::min(len, burst);
        if (!write_all(data, n)) return false;
        data += n;
        len -= n;
        // A line that was idle has no credit saved up beyond one burst.
        board.pace_next =
            std::max(board.pace_next, now - pace_burst_s) + static_cast<double>(n) / rate;
    }
    return true;
}

// Everything the board says goes through here; a line that is gone ends it.
void say(const char* data, int len) {
    if (!write_paced(data, static_cast<size_t>(len))) _exit(0);
}

void say(const text& t) {
    say(t.bytes, t.len);
}

void sayf(const char* format, ...) __attribute__((format(printf, 1, 2)));

void sayf(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    say(buffer, n < static_cast<int>(sizeof buffer) ? n : static_cast<int>(sizeof buffer) - 1);
}

// One byte from the line: the byte, input_hangup, or input_quiet when
// nothing came within wait_ms (-1: wait for ever).
int read_byte(int wait_ms) {
    for (;;) {
        pollfd p = {STDIN_FILENO, POLLIN, 0};
        int r = poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return input_quiet;
        unsigned char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return input_hangup;
    }
}

// The next byte the user typed, input_ready when TSUBAME's transfer window
// has opened, or input_hangup. B Plus bytes from TSUBAME (they start with
// DLE) are dropped until the line has been quiet a moment, so that none of
// them is taken for a key.
int next_input() {
    for (;;) {
        int c = read_byte(-1);
        if (c != ctl_dle) return c;
        size_t matched = 1;
        bool ready = true;
        for (;;) {
            // The ready answer is all TSUBAME sends until the host speaks.
            if (ready && matched == sizeof ready_answer) return input_ready;
            c = read_byte(protocol_quiet_ms);
            if (c == input_hangup) return c;
            if (c == input_quiet) break;
            if (ready && c == ready_answer[matched])
                ++matched;
            else
                ready = false;
        }
    }
}

// ---- the line editor --------------------------------------------------------

bool sjis_lead(int c) {
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

bool printable_single(int c) {
    return (c >= 0x20 && c < 0x7F) || (c >= 0xA1 && c <= 0xDF);
}

// Whether the line's last character is a double-byte one.
bool ends_in_double(const std::string& line) {
    size_t i = 0;
    size_t last = 0;
    while (i < line.size()) {
        last = i;
        i += sjis_lead(static_cast<unsigned char>(line[i])) ? 2 : 1;
    }
    return !line.empty() && line.size() - last == 2;
}

// Reads a line the user types after prompt, echoing it: Backspace (BS or
// DEL) takes back the last character, CR ends the line. false on hang-up.
bool read_line(const char* prompt, int prompt_len, std::string* line) {
    line->clear();
    say(prompt, prompt_len);
    bool taking_trail = false;  // the lead byte before was taken
    bool dropping_trail = false;
    for (;;) {
        int c = next_input();
        if (c == input_hangup) return false;
        if (c == input_ready) {
            board.stray_ready = true;
            continue;
        }
        bool key = taking_trail || dropping_trail || printable_single(c) || sjis_lead(c) ||
                   c == ctl_cr || c == ctl_bs || c == ctl_del;
        if (!key) continue;
        if (board.stray_ready) {
            // A key again: the transfer window has closed.
            board.stray_ready = false;
            say(stray_transfer, stray_transfer_len);
            say(prompt, prompt_len);
            say(line->data(), static_cast<int>(line->size()));
        }
        if (taking_trail || dropping_trail) {
            if (taking_trail) {
                line->push_back(static_cast<char>(c));
                char pair[2] = {(*line)[line->size() - 2], static_cast<char>(c)};
                say(pair, 2);
            }
            taking_trail = dropping_trail = false;
            continue;
        }
        if (c == ctl_cr) {
            say(new_line, new_line_len);
            return true;
        }
        if (c == ctl_bs || c == ctl_del) {
            if (line->empty()) continue;
            if (ends_in_double(*line)) {
                line->resize(line->size() - 2);
                say(erase_double, erase_double_len);
            } else {
                line->pop_back();
                say(erase_single, erase_single_len);
            }
            continue;
        }
        if (sjis_lead(c)) {
            if (line->size() + 2 > line_max) {
                dropping_trail = true;
            } else {
                line->push_back(static_cast<char>(c));
                taking_trail = true;
            }
            continue;
        }
        if (line->size() + 1 > line_max) continue;
        line->push_back(static_cast<char>(c));
        char one = static_cast<char>(c);
        say(&one, 1);
    }
}

// The line with full-width letters, digits and blanks made ASCII and the
// blanks at either end taken off.
std::string normalized(const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (!sjis_lead(c) || i + 1 >= line.size()) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        unsigned char t = static_cast<unsigned char>(line[++i]);
        if (c == 0x81 && t == 0x40)
            out.push_back(' ');
        else if (c == 0x82 && t >= 0x4F && t <= 0x58)
            out.push_back(static_cast<char>('0' + t - 0x4F));
        else if (c == 0x82 && t >= 0x60 && t <= 0x79)
            out.push_back(static_cast<char>('A' + t - 0x60));
        else if (c == 0x82 && t >= 0x81 && t <= 0x9A)
            out.push_back(static_cast<char>('a' + t - 0x81));
        else if (c == 0x81 && t == 0x44)
            out.push_back('.');
        else {
            out.push_back(static_cast<char>(c));
            out.push_back(static_cast<char>(t));
        }
    }
    size_t from = out.find_first_not_of(' ');
    if (from == std::string::npos) return "";
    return out.substr(from, out.find_last_not_of(' ') - from + 1);
}

// ---- the screens ------------------------------------------------------------

void show_welcome() {
    say(welcome_clear, welcome_clear_len);
    say(new_line, new_line_len);
    for (const text& row : welcome_rows) {
        say(row);
        say(new_line, new_line_len);
    }
    time_t now = time(nullptr);
    tm local;
    if (localtime_r(&now, &local) != nullptr)
        sayf(welcome_date, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             weekdays + 2 * local.tm_wday);
    else
        say(new_line, new_line_len);
    say(welcome_keys, welcome_keys_len);
}

// false on hang-up.
bool read_messages() {
    say(msg_list, msg_list_len);
    std::string line;
    for (;;) {
        if (!read_line(msg_prompt, msg_prompt_len, &line)) return false;
        std::string choice = normalized(line);
        if (choice.empty()) return true;
        int n = choice.size() == 1 ? choice[0] - '0' : 0;
        if (n < 1 || n > message_count) {
            say(msg_none, msg_none_len);
            continue;
        }
        say(new_line, new_line_len);
        say(msg_rule, msg_rule_len);
        say(messages[n - 1].head);
        say(msg_rule, msg_rule_len);
        say(messages[n - 1].body);
        say(msg_rule, msg_rule_len);
        say(new_line, new_line_len);
    }
}

void show_long_text() {
    say(long_intro, long_intro_len);
    int number = 0;
    for (int chapter = 1; chapter <= long_chapters; ++chapter) {
        sayf(long_chapter, chapter);
        for (int i = 0; i < long_lines_per_chapter; ++i) sayf(long_line, ++number, long_lines[i]);
    }
    say(long_end, long_end_len);
}

// ---- transfers --------------------------------------------------------------

long long file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

bool is_executable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string temp_root() {
    const char* t = getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

// Waits until the user opens TSUBAME's transfer window (true) or presses
// Enter instead (false). Exits on hang-up.
bool wait_for_transfer_window() {
    for (;;) {
        int c = next_input();
        if (c == input_hangup) _exit(0);
        if (c == input_ready) return true;
        if (c == ctl_cr) return false;
    }
}

// Says hint, waits until the user opens TSUBAME's transfer window and runs
// bplus-host with args on the line. false when the user pressed Enter
// instead; else outcome gets "" on success or what went wrong (bplus-host's
// reason of its failure).
bool run_transfer(const char* hint, int hint_len, const std::vector<std::string>& args,
                  std::string* outcome) {
    std::string dir = temp_root() + "/tsubame-board-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) {
        *outcome = std::string("mkdtemp: ") + strerror(errno);
        return true;
    }
    say(hint, hint_len);
    if (!wait_for_transfer_window()) {
        rmdir(dir.c_str());
        return false;
    }
    std::string report = dir + "/report";
    std::vector<std::string> all = {board.bplus_host};
    all.insert(all.end(), args.begin(), args.end());
    if (board.pace > 0) {
        all.push_back("--pace");
        all.push_back(std::to_string(board.pace));
    }
    for (const char* a : {"--timeout", transfer_timeout, "--linger", transfer_linger, "--report"})
        all.push_back(a);
    all.push_back(report);
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // TSUBAME's window sent its ready answer to us; an ENQ makes it send
    // another at once for bplus-host, which opens the exchange with it.
    char enq = ctl_enq;
    say(&enq, 1);
    pid_t pid = fork();
    if (pid == 0) {
        // Its standard error is the line too: keep anything said there off it.
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid > 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // It may have left the line non-blocking.
    for (int fd = 0; fd < 2; ++fd) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }

    std::string first;
    if (FILE* f = fopen(report.c_str(), "r")) {
        char buffer[512];
        if (fgets(buffer, sizeof buffer, f) != nullptr) first = buffer;
        fclose(f);
    }
    unlink(report.c_str());
    unlink((report + ".tmp").c_str());
    rmdir(dir.c_str());

    if (first.compare(0, 3, "ok ") == 0) {
        outcome->clear();
    } else if (first.compare(0, 5, "fail ") == 0) {
        *outcome = first.substr(
            5, first.find(';') == std::string::npos ? std::string::npos : first.find(';') - 5);
    } else if (pid < 0) {
        *outcome = std::string("fork: ") + strerror(errno);
    } else {
        *outcome = "bplus-host: status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    while (!outcome->empty() && (outcome->back() == '\n' || outcome->back() == ' '))
        outcome->pop_back();
    // After a failure TSUBAME drains the line before its window closes: what
    // the board said meanwhile would be lost in it.
    if (!outcome->empty()) {
        int c;
        do c = read_byte(failure_quiet_ms);
        while (c >= 0);
    }
    tcflush(STDIN_FILENO, TCIFLUSH);  // what TSUBAME sent last is no key
    return true;
}

bool have_bplus_host() {
    if (is_executable(board.bplus_host)) return true;
    sayf(no_bplus_host, board.bplus_host.c_str());
    return false;
}

void download() {
    if (!have_bplus_host()) return;
    std::string path = board.files_dir + "/" + sample_name;
    long long size = file_size(path);
    if (size < 0) {
        sayf(download_missing, path.c_str());
        return;
    }
    sayf(download_intro, sample_name, size);
    std::string outcome;
    if (!run_transfer(download_hint, download_hint_len, {"--mode", "download", path}, &outcome)) {
        say(transfer_cancelled, transfer_cancelled_len);
        return;
    }
    if (outcome.empty())
        sayf(download_done, sample_name, size);
    else
        sayf(download_failed, outcome.c_str());
}

// A name the board can keep in its inbox and TSUBAME finds as it is.
bool good_upload_name(const std::string& name) {
    // No leading "-" either: it goes to bplus-host as an argument.
    if (name.empty() || name.size() > static_cast<size_t>(upload_name_max) || name[0] == '.' ||
        name[0] == '-')
        return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool make_inbox() {
    if (!board.inbox.empty()) {
        if (mkdir(board.inbox.c_str(), 0755) == 0 || errno == EEXIST) return true;
        sayf(upload_no_inbox, board.inbox.c_str());
        return false;
    }
    std::string dir = temp_root() + "/tsubame-inbox-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) {
        sayf(upload_no_inbox, dir.c_str());
        return false;
    }
    board.inbox = dir;
    return true;
}

// A path in the inbox for name that holds nothing yet: name, else name.1 ...
std::string inbox_path(const std::string& name) {
    std::string path = board.inbox + "/" + name;
    for (int i = 1; file_size(path) >= 0 || access(path.c_str(), F_OK) == 0; ++i)
        path = board.inbox + "/" + name + "." + std::to_string(i);
    return path;
}

// false on hang-up.
bool upload() {
    if (!have_bplus_host()) return true;
    say(upload_intro, upload_intro_len);
    std::string name;
    for (;;) {
        std::string line;
        if (!read_line(upload_prompt, upload_prompt_len, &line)) return false;
        name = normalized(line);
        if (name.empty()) return true;
        if (good_upload_name(name)) break;
        // A path names a file TSUBAME would not send: it sends from its
        // own directory, by the bare name.
        if (name.find('/') != std::string::npos)
            say(upload_path_name, upload_path_name_len);
        else
            say(upload_bad_name, upload_bad_name_len);
    }
    if (!make_inbox()) return true;
    std::string out = inbox_path(name);
    std::string outcome;
    if (!run_transfer(upload_hint, upload_hint_len, {"--mode", "upload", name, "--out", out},
                      &outcome)) {
        say(transfer_cancelled, transfer_cancelled_len);
        return true;
    }
    if (outcome.empty()) {
        ++board.uploads;
        sayf(upload_done, out.c_str(), file_size(out));
    } else {
        unlink(out.c_str());  // the board keeps no part of a file
        sayf(upload_failed, outcome.c_str());
    }
    return true;
}

// ---- the board --------------------------------------------------------------

void say_goodbye() {
    say(goodbye, goodbye_len);
    if (board.uploads > 0) sayf(goodbye_inbox, board.inbox.c_str());
    // TSUBAME reads what is on the line before it sees the hang-up.
    tcdrain(STDOUT_FILENO);
    usleep(300 * 1000);
}

void run_board() {
    show_welcome();
    std::string line;
    for (;;) {
        say(menu, menu_len);
        std::string choice;
        do {
            if (!read_line(menu_prompt, menu_prompt_len, &line)) return;
            choice = normalized(line);
        } while (choice.empty());
        if (choice == "1") {
            if (!read_messages()) return;
        } else if (choice == "2") {
            download();
        } else if (choice == "3") {
            if (!upload()) return;
        } else if (choice == "4") {
            show_long_text();
        } else if (choice == "G" || choice == "g") {
            say_goodbye();
            return;
        } else {
            say(menu_unknown, menu_unknown_len);
        }
    }
}

// The directory of this program, "" when unknown.
std::string own_directory() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    if (slash == nullptr) return "";
    *slash = '\0';
    return path;
}

const char usage[] =
    "usage: demo-host [--bplus-host PATH] [--files DIR] [--pace BPS]\n"
    "A small bulletin board in Shift-JIS on standard input and output, for\n"
    "TSUBAME_COM1=\"exec:demo-host\". Transfers run PATH (default: bplus-host\n"
    "beside demo-host); the sample file comes from DIR (default: " TSUBAME_DEMO_FILES
    ");\n"
    "uploads go to $TSUBAME_DEMO_INBOX, else to a new directory in $TMPDIR.\n"
    "--pace sends at most BPS bit/s (10 bits a byte), the board's texts and its\n"
    "transfers both ways, as a modem line would; 0, the default, sends at once.\n";

// A whole number 0..max_pace, or -1.
long parse_pace(const char* text) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max_pace) return -1;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    board = board_state{};
    board.bplus_host = own_directory() + "/bplus-host";
    board.files_dir = TSUBAME_DEMO_FILES;
    if (const char* inbox = getenv("TSUBAME_DEMO_INBOX"); inbox != nullptr && *inbox != '\0')
        board.inbox = inbox;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--bplus-host" || a == "--files") && i + 1 < argc) {
            (a == "--files" ? board.files_dir : board.bplus_host) = argv[++i];
        } else if (a == "--pace" && i + 1 < argc && parse_pace(argv[i + 1]) >= 0) {
            board.pace = parse_pace(argv[++i]);
        } else {
            fputs(usage, a == "--help" ? stdout : stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    run_board();
    return 0;
}
