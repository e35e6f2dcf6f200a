// The scripted helper program: its output and its end come from the test,
// what it is sent is recorded, and the quarantine is the real one.
#include <string>
#include <vector>

#include "platform/fake/fake.h"
#include "platform/helper.h"

namespace {

// Plays a child process from one global record: a test scripts the output and status, and the
// helper calls then consume them. The script must be set before the reads, since starting keeps
// whatever text is waiting. The helper counts as finished once both output strings are drained,
// but it stays running until helper_status notices this.
struct fake_helper_state {
    std::vector<std::string> missing;
    std::string out, err;  // still to be read
    int status = 0;
    bool running = false;
    bool ended = false;  // its output was read to the end
    bool stopped = false;
    std::string input;
    std::vector<std::string> starts;
};

fake_helper_state fh;

}  // namespace

void fake_helper_reset() {
    fh = fake_helper_state{};
}

void fake_helper_missing(const char* argv0) {
    fh.missing.push_back(argv0);
}

void fake_helper_script(const std::string& out, const std::string& err, int status) {
    fh.out = out;
    fh.err = err;
    fh.status = status;
}

std::string fake_helper_take_input() {
    std::string in;
    in.swap(fh.input);
    return in;
}

std::vector<std::string> fake_helper_take_starts() {
    std::vector<std::string> s;
    s.swap(fh.starts);
    return s;
}

bool fake_helper_stopped() {
    return fh.stopped;
}

bool helper_exists(const char* argv0) {
    for (const std::string& m : fh.missing)
        if (m == argv0) return false;
    return true;
}

int helper_start(const char* dir, const char* const* argv) {
    if (argv == nullptr || argv[0] == nullptr) return helper_failed;
    if (!helper_exists(argv[0])) return helper_missing;
    // A null dir is recorded like an empty one; "C:\Q" with rz and -b gives "C:\Q: rz -b".
    std::string line = std::string(dir ? dir : "") + ":";
    for (const char* const* a = argv; *a; ++a) line += std::string(" ") + *a;
    fh.starts.push_back(line);
    fh.running = true;
    fh.ended = false;
    return helper_started;
}

namespace {

int take(std::string* from, uint8_t* buf, int n) {
    if (!fh.running) return -1;
    // An empty stream reads as closed only when the other is drained too; until then it gives 0,
    // so the caller keeps polling.
    if (from->empty()) return fh.out.empty() && fh.err.empty() ? -1 : 0;
    int k = static_cast<int>(from->size()) < n ? static_cast<int>(from->size()) : n;
    from->copy(reinterpret_cast<char*>(buf), static_cast<size_t>(k));
    from->erase(0, static_cast<size_t>(k));
    return k;
}

}  // namespace

int helper_read(uint8_t* buf, int n) {
    return take(&fh.out, buf, n);
}

int helper_read_err(uint8_t* buf, int n) {
    return take(&fh.err, buf, n);
}

int helper_write(const uint8_t* buf, int n) {
    // Input is refused once both outputs are drained, so a script without output takes none.
    if (!fh.running || (fh.out.empty() && fh.err.empty())) return -1;
    fh.input.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    return n;
}

void helper_close_input() {}

bool helper_running() {
    return fh.running;
}

int helper_status() {
    // A stopped helper never set ended, so it gives -1 rather than the scripted status.
    if (!fh.running) return fh.ended ? fh.status : -1;
    if (fh.out.empty() && fh.err.empty()) {
        fh.running = false;
        fh.ended = true;
        return fh.status;
    }
    return -1;
}

void helper_stop() {
    // Only a stop that cuts off a running helper counts; the unread script is dropped either way.
    if (fh.running) fh.stopped = true;
    fh.running = false;
    fh.out.clear();
    fh.err.clear();
}
