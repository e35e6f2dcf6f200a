// Fuzzes the conversion of names into DOS 8.3 names over the fake machine.
//
// Byte 0 is a write position for convert_name (0 to 254, and 256 for 255);
// the rest, up to a NUL, is a name. It goes three ways: as a host's name
// (kept by set_t_filename, which confines it to the current directory, then
// make_local_name), as a typed name (make_local_name alone), and straight
// into convert_name at the position. Buffers are the exact sizes the
// functions are given, so AddressSanitizer sees any byte written or read
// beyond them.
//
// Checked: a temporary name is a fresh plain TSxxxxxx.TMP name; a host's
// name keeps no control byte nor * ? | < > " outside a pair; any other
// result is at most 256 bytes and a path of components, each ".." or a base
// of 1-8 bytes and at most one "." with 0-3 bytes after it (or empty, where
// a component was blanks only), no blank, no Shift-JIS pair cut by a
// component's end or the name's end; the result's characters are the
// name's own, in their order. A host's name becomes one such component (no
// separator, no ".."), its conversion or a temporary name exactly when its
// conversion fails, and its native name has no "/" either. convert_name
// gives -1, 0 or 1, writes nothing before the position, gives the same text
// at every position where it fits and 1 exactly where it does not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bplus/names.h"
#include "bplus/services.h"
#include "bplus/state.h"
#include "bplus/transfer.h"
#include "platform/common/machine_internal.h"
#include "platform/fake/fake.h"
#include "tests/fuzz/fuzz_support.h"
#include "xferui/prompts.h"

namespace {

namespace fs = std::filesystem;

constexpr int name_limit = local_name_size - 1;

bool lead(uint8_t b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// Characters as the conversion walks them: a lead byte and whatever byte
// follows it (NUL aside) are one.
std::vector<std::string> characters(const std::string& s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        const size_t n = lead(static_cast<uint8_t>(s[i])) && i + 1 < s.size() ? 2 : 1;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

// A host's name as it is kept: a control byte or * ? | < > " that is no
// trail byte of a pair is "_".
bool unsafe(uint8_t b) {
    return b < 0x20 || b == 0x7F || std::strchr("*?|<>\"", b) != nullptr;
}
bool trail(uint8_t b) {
    return b >= 0x40 && b <= 0xFC && b != 0x7F;
}
std::string cleaned(std::string s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<uint8_t>(s[i]);
        if (lead(b) && i + 1 < s.size() && trail(static_cast<uint8_t>(s[i + 1])))
            ++i;
        else if (unsafe(b))
            s[i] = '_';
    }
    return s;
}

bool is_temporary(const std::string& s) {
    if (s.size() != 12 || s.compare(0, 2, "TS") != 0 || s.compare(8, 4, ".TMP") != 0) return false;
    for (int i = 2; i < 8; ++i) {
        const char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
    }
    std::error_code ec;
    return !fs::exists(s, ec);
}

// One 8.3 component, by characters, or none at all (blanks only convert to
// nothing).
bool valid_component(const std::vector<std::string>& part) {
    if (part.size() == 2 && part[0] == "." && part[1] == ".") return true;
    int base = 0, ext = 0;
    bool dot = false;
    for (const std::string& ch : part) {
        if (ch == ".") {
            if (dot || base == 0) return false;
            dot = true;
            continue;
        }
        if (ch == " " || ch == "/" || ch == "\\") return false;
        (dot ? ext : base) += static_cast<int>(ch.size());
    }
    return base <= 8 && ext <= 3 && (base > 0 || part.empty());
}

// A converted path from byte start on: an optional leading "\", then
// components between single "\" characters. A component of blanks only
// converts to nothing and leaves an empty component.
bool valid_from(const std::string& s, size_t start, size_t* components) {
    const std::vector<std::string> chars = characters(s.substr(start));
    // A pair must not end past the name: the walk's last character whole.
    if (!chars.empty() && chars.back().size() == 1 && lead(static_cast<uint8_t>(chars.back()[0])))
        return false;
    size_t i = !chars.empty() && chars[0] == "\\" ? 1 : 0;
    *components = 0;
    std::vector<std::string> part;
    for (; i <= chars.size(); ++i) {
        if (i == chars.size() || chars[i] == "\\") {
            if (!valid_component(part)) return false;
            ++*components;
            if (i == chars.size() && part.empty()) return false;  // ends in a separator
            part.clear();
            continue;
        }
        part.push_back(chars[i]);
    }
    return true;
}

// At most 256 bytes, and a path, after a drive (any byte and ":") where it
// may have one; a name such as "v:" may also be a component of its own.
bool valid_path(const std::string& s, bool drive, size_t* components) {
    if (s.size() > static_cast<size_t>(name_limit)) return false;
    if (drive && s.size() >= 2 && s[1] == ':' && valid_from(s, 2, components)) return true;
    return valid_from(s, 0, components);
}

// The result's characters are the name's, in order ("/" and "\\" alike).
bool from_name(const std::string& result, const std::string& name) {
    auto walk = [](const std::string& s) {
        std::vector<std::string> chars = characters(s);
        for (std::string& ch : chars)
            if (ch == "/") ch = "\\";
        return chars;
    };
    const std::vector<std::string> have = walk(name);
    size_t j = 0;
    for (const std::string& ch : walk(result)) {
        while (j < have.size() && have[j] != ch) ++j;
        if (j == have.size()) return false;
        ++j;
    }
    return true;
}

void check_local(const std::string& name, bool host) {
    fuzz_check(bplus.local_file_name != nullptr, "make_local_name sets a name");
    const std::string made = bplus.local_file_name;
    if (is_temporary(made)) return;
    size_t components = 0;
    fuzz_check(valid_path(made, true, &components), "the local name is a path of 8.3 names");
    fuzz_check(from_name(made, name), "the local name's characters are the name's");
    if (!host) return;
    fuzz_check(cleaned(made) == made, "a host's name keeps no control byte, * ? | < > \"");
    // One name here: no separator, no two dots in a row. A drive comes back
    // only when blanks before it are dropped (" C:x" gives "C:x"); the
    // machine drops it as it drops every drive, which leaves a name here, or
    // nothing but the current directory itself (" C:" and " C:." give "C:"
    // and "C:.", which no file can be opened as).
    fuzz_check(components == 1 && made.find('/') == std::string::npos,
               "a host's name becomes one name");
    std::string previous;
    for (const std::string& ch : characters(made)) {
        fuzz_check(ch != "\\" && !(ch == "." && previous == "."),
                   "a host's name has no separator and no \"..\"");
        previous = ch;
    }
    // And as the file system sees it: without the drive, in UTF-8.
    const bool letter = (made[0] >= 'A' && made[0] <= 'Z') || (made[0] >= 'a' && made[0] <= 'z');
    const size_t drive = made.size() >= 2 && made[1] == ':' && letter ? 2 : 0;
    const std::string native = sjis_to_utf8(made.data() + drive, made.size() - drive);
    fuzz_check(
        native.find('/') == std::string::npos && native != ".." && (drive != 0 || native != "."),
        "a host's name is a plain name in the current directory");
}

// The converted text at a position, or what convert_name gave instead.
int convert_at(const std::string& text, int position, std::string* out) {
    char* buffer = static_cast<char*>(std::malloc(local_name_size));
    std::memset(buffer, 'Z', local_name_size);
    const int r = convert_name(text.c_str(), buffer, position);
    fuzz_check(r == -1 || r == 0 || r == 1, "convert_name gives -1, 0 or 1");
    for (int i = 0; i < position; ++i)
        fuzz_check(buffer[i] == 'Z', "convert_name writes nothing before the position");
    if (r >= 0) {
        const void* end = std::memchr(buffer + position, '\0', local_name_size - position);
        fuzz_check(end != nullptr, "the converted text ends in the buffer");
        out->assign(buffer + position, static_cast<const char*>(end) - (buffer + position));
    }
    std::free(buffer);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_arguments(argc, argv, "name_fuzz", false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int position = data[0] == 255 ? name_limit : data[0];
    const char* begin = reinterpret_cast<const char*>(data + 1);
    const std::string name(begin, strnlen(begin, size - 1));

    // A host's name: kept in an exact block, confined, then converted.
    if (!name.empty()) {
        fuzz_check(set_t_filename(reinterpret_cast<const uint8_t*>(name.data()),
                                  static_cast<int>(name.size())) == 0,
                   "set_t_filename keeps the name");
        const std::string confined = bplus.host_file_name;
        const std::string clean = cleaned(name);
        fuzz_check(confined.size() <= clean.size() && clean.compare(clean.size() - confined.size(),
                                                                    confined.size(), confined) == 0,
                   "the confined name is the end of the host's, cleaned");
        fuzz_check(confined.find('/') == std::string::npos && confined != "." && confined != "..",
                   "the confined name has no \"/\" and is no step");
        fuzz_check(make_local_name(bplus.host_file_name) == 0, "make_local_name gives 0");
        check_local(confined, true);
        std::string converted;
        if (convert_at(confined, 0, &converted) == 0)
            fuzz_check(converted == bplus.local_file_name, "a host's name that converts is kept");
        else
            fuzz_check(is_temporary(bplus.local_file_name),
                       "one that does not is a temporary name");
    }

    // A typed name, taken as typed.
    char* typed = static_cast<char*>(std::malloc(name.size() + 1));
    std::memcpy(typed, name.c_str(), name.size() + 1);
    fuzz_check(make_local_name(typed) == 0, "make_local_name gives 0");
    std::free(typed);
    check_local(name, false);

    // The conversion alone, at position 0 and at the chosen one.
    std::string whole, placed;
    const int at_start = convert_at(name, 0, &whole);
    const int placed_r = convert_at(name, position, &placed);
    if (at_start == -1) {
        fuzz_check(placed_r == -1, "a name that cannot convert cannot at any position");
    } else if (at_start == 0) {
        size_t components = 0;
        fuzz_check(valid_path(whole, false, &components) && from_name(whole, name),
                   "the converted text is a path of 8.3 names of the name's characters");
        const bool fits = position + whole.size() <= static_cast<size_t>(name_limit);
        fuzz_check(placed_r == (fits ? 0 : 1), "1 exactly when the text does not fit");
        fuzz_check(!fits || placed == whole, "the same text at every position where it fits");
    } else {
        fuzz_check(placed_r == 1, "too long at 0 is too long anywhere");
    }

    return 0;
}
