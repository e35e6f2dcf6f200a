// DOS files over the real file system, in a directory of the test's own:
// modes and text reading, seeking, file times, paths, temporary names,
// directory search and the critical-error path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/fake/fake.h"

namespace {

namespace fs = std::filesystem;

// Filled by record_critical and emptied in SetUp, so a test sees just the codes raised since it
// began. A test that provokes two faults clears it in between.
std::vector<int> critical_codes;
void record_critical(int code) {
    critical_codes.push_back(code);
}

// 15 March 1994, 13:45:30 as DOS date and time words.
constexpr uint16_t date_19940315 = (14 << 9) | (3 << 5) | 15;
// Seconds are stored halved, so just even ones survive a round trip: 30 becomes 15, and the word
// is 26624 + 1440 + 15 = 28079.
constexpr uint16_t time_134530 = (13 << 11) | (45 << 5) | (30 / 2);

// The current directory and the critical handler belong to the whole process. SetUp changes both
// and TearDown puts them back, so tests can use bare relative names but must not run side by side
// in one process.
class DosFilesTest : public ::testing::Test {
   protected:
    void SetUp() override {
        fake_reset(80, 25);
        critical_codes.clear();
        dos_set_critical_handler(record_critical);
        // Has to be read before the change of directory below, or TearDown would have nowhere
        // outside `dir` to go back to.
        home = fs::current_path();
        dir = fs::temp_directory_path() / ("tsubame_dos_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    void TearDown() override {
        dos_set_critical_handler(nullptr);
        // Leave the directory before removing it, so the process is not left with a current
        // directory that no longer exists.
        fs::current_path(home);
        fs::remove_all(dir);
    }

    // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
    // before the next call opens the file. An existing file is replaced.
    static void put(const std::string& name, const std::string& content) {
        std::ofstream(name, std::ios::binary) << content;
    }
    // A missing file also gives an empty string, so a test that must tell missing from empty needs
    // fs::exists as well.
    static std::string get(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Stops at the first negative value, so an error looks the same as the end. `b` is an int to
    // keep byte FFh, which is 255, apart from -1.
    static std::string read_all(dos_file* f) {
        std::string s;
        for (int b; (b = dos_getc(f)) >= 0;) s += static_cast<char>(b);
        return s;
    }

    fs::path home;
    fs::path dir;
};

TEST_F(DosFilesTest, TextModeDropsCarriageReturnsAndEndsAt1A) {
    // The literal is split because a hex escape takes every hex digit after it: joined up, the "a"
    // and "f" of "after" would become part of \x1A.
    put("T.TXT",
        "a\r\nb\r\r\nc\x1A"
        "after");
    dos_file* f = dos_open("T.TXT", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "a\nb\nc");
    EXPECT_NE(dos_eof(f), 0);
    EXPECT_EQ(dos_getc(f), -1);  // the end stays the end
    // Seeking back clears the end state, though it was the 1Ah byte and not the real end of the
    // file that set it.
    EXPECT_EQ(dos_seek(f, 0, 0), 0);
    EXPECT_EQ(dos_eof(f), 0);
    char buf[32];
    // The count is of bytes after translation: 8 bytes stand before the 1Ah, 3 of them carriage
    // returns, which leaves 5.
    EXPECT_EQ(dos_read(f, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "a\nb\nc");
    EXPECT_EQ(dos_read(f, buf, sizeof buf), 0);
    EXPECT_EQ(dos_close(f), 0);

    f = dos_open("T.TXT", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f),
              "a\r\nb\r\r\nc\x1A"
              "after");
    EXPECT_EQ(dos_close(f), 0);
}

TEST_F(DosFilesTest, ModesCreateTruncateAppendAndUpdate) {
    dos_file* f = dos_open("M.BIN", "w+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_write(f, "hello", 5), 5);
    // Writing left the position at 5, so without this the read would start at the end and return
    // nothing.
    EXPECT_EQ(dos_seek(f, 0, 0), 0);
    char buf[16];
    EXPECT_EQ(dos_read(f, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(dos_close(f), 0);

    f = dos_open("M.BIN", "ab");
    ASSERT_NE(f, nullptr);
    // No seek comes first: append mode itself puts the 6 bytes after the 5 already there.
    EXPECT_EQ(dos_write(f, " world", 6), 6);
    EXPECT_EQ(dos_close(f), 0);
    EXPECT_EQ(get("M.BIN"), "hello world");

    // Update in place: read, then write over what follows.
    f = dos_open("M.BIN", "r+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_getc(f), 'h');
    // The getc left the position at 1, so this covers bytes 1 to 3 and the next getc returns byte
    // 4, the "o". There is no seek between reading and writing, which C stdio would demand;
    // whatever was read ahead must not shift where the write lands.
    EXPECT_EQ(dos_write(f, "ELL", 3), 3);
    EXPECT_EQ(dos_getc(f), 'o');
    EXPECT_EQ(dos_close(f), 0);
    EXPECT_EQ(get("M.BIN"), "hELLo world");

    f = dos_open("M.BIN", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_write(f, "x", 1), -1);  // not open for writing
    EXPECT_EQ(dos_close(f), 0);

    f = dos_open("M.BIN", "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_getc(f), -1);  // not open for reading
    EXPECT_EQ(dos_close(f), 0);
    // Opening with "wb" is enough to empty the file; nothing was written to it.
    EXPECT_EQ(get("M.BIN"), "");

    // Large blocks pass the buffer intact.
    std::string big(10000, 'z');
    // The pattern repeats only every 256 bytes, because 7 is odd, so a piece lost, doubled or
    // shifted by any other distance shows up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    f = dos_open("BIG.BIN", "wb");
    ASSERT_NE(f, nullptr);
    // Three bytes go first so that the large block arrives while the buffer is already partly
    // filled. The reads below do the same with 10 bytes.
    EXPECT_EQ(dos_write(f, big.data(), 3), 3);
    EXPECT_EQ(dos_write(f, big.data() + 3, static_cast<int32_t>(big.size() - 3)),
              static_cast<int32_t>(big.size() - 3));
    EXPECT_EQ(dos_close(f), 0);
    EXPECT_EQ(get("BIG.BIN"), big);
    f = dos_open("BIG.BIN", "rb");
    ASSERT_NE(f, nullptr);
    std::string back(big.size(), '\0');
    EXPECT_EQ(dos_read(f, back.data(), 10), 10);
    // Asks for 10000 bytes when 9990 are left, so the short count is what is expected, not an
    // error.
    EXPECT_EQ(dos_read(f, back.data() + 10, static_cast<int32_t>(big.size())),
              static_cast<int32_t>(big.size() - 10));
    EXPECT_EQ(back, big);
    EXPECT_EQ(dos_close(f), 0);
}

TEST_F(DosFilesTest, OpenRefusesMissingFilesDirectoriesAndUnknownModes) {
    EXPECT_EQ(dos_open("NONE.TXT", "rb"), nullptr);
    EXPECT_EQ(dos_open("", "rb"), nullptr);
    fs::create_directory("D");
    EXPECT_EQ(dos_open("D", "rb"), nullptr);
    EXPECT_EQ(dos_open("D", "wb"), nullptr);
    EXPECT_EQ(dos_open("X.TXT", "w"), nullptr);  // text translation is for reading only
    EXPECT_EQ(dos_open("X.TXT", "q"), nullptr);
    // In turn: "x" with reading, "x" with appending, "x" without "b", "x" twice, "p" twice, and an
    // unknown letter.
    for (const char* mode : {"rbx", "abx", "wx", "wbxx", "rbpp", "rbq"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(dos_open("X.TXT", mode), nullptr);
    }
    // Several refused modes begin with "w" or "a", so the whole mode string has to be checked
    // before the file system is touched; otherwise an empty file would be left behind.
    EXPECT_FALSE(fs::exists("X.TXT"));
    EXPECT_EQ(dos_delete("NONE.TXT"), -1);
    EXPECT_TRUE(critical_codes.empty());  // ordinary failures raise no critical error
}

// "x" makes a file that was not there; "p" and "n" open an ordinary file
// as the plain modes do.
TEST_F(DosFilesTest, CreateNewAndOrdinaryFileModes) {
    dos_file* f = dos_open("N.BIN", "wbx");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_write(f, "new", 3), 3);
    EXPECT_EQ(dos_close(f), 0);
    EXPECT_EQ(get("N.BIN"), "new");
    EXPECT_EQ(dos_open("N.BIN", "wbx"), nullptr);  // there now: left alone
    EXPECT_EQ(dos_open("N.BIN", "w+bx"), nullptr);
    // Plain "wb" would have emptied the file here, so the content shows that the refused opens did
    // not truncate it.
    EXPECT_EQ(get("N.BIN"), "new");

    for (const char* mode : {"rbpn", "rbp", "rbn", "r+bpn"}) {
        SCOPED_TRACE(mode);
        f = dos_open("N.BIN", mode);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(dos_getc(f), 'n');
        EXPECT_EQ(dos_close(f), 0);
    }
    f = dos_open("T.TXT", "wbp");  // created, as "wb" would
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_close(f), 0);
    EXPECT_EQ(dos_open("NONE.BIN", "rbpn"), nullptr);
    EXPECT_TRUE(critical_codes.empty());
}

TEST_F(DosFilesTest, AttributesOfTheNamesOwnEntry) {
    put("F.BIN", "x");
    fs::create_directory("D");
    fs::create_symlink("F.BIN", "L");
    fs::create_symlink("gone", "DANGLING");
    // An ordinary file gives 0 and a missing one -1, so a caller testing for existence must
    // compare with -1, not with zero.
    EXPECT_EQ(dos_get_attributes("F.BIN"), 0);
    EXPECT_EQ(dos_get_attributes("D"), dos_attr_directory);
    EXPECT_EQ(dos_get_attributes("L"), dos_attr_special);
    // The link is not followed: its target does not exist, yet the answer is about the link and
    // not -1.
    EXPECT_EQ(dos_get_attributes("DANGLING"), dos_attr_special);
    EXPECT_EQ(dos_get_attributes("C:\\dev\\null"), dos_attr_special);
    EXPECT_EQ(dos_get_attributes("NONE"), -1);
    EXPECT_EQ(dos_get_attributes(""), -1);
    // Deleting the link takes the link, not its file.
    EXPECT_EQ(dos_delete("L"), 0);
    EXPECT_EQ(get("F.BIN"), "x");
    EXPECT_TRUE(critical_codes.empty());
}

TEST_F(DosFilesTest, SeekAndEndOfFile) {
    put("S.BIN", "0123456789");
    dos_file* f = dos_open("S.BIN", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_getc(f), '0');
    // The last argument is the origin: 0 the start, 1 the current position, 2 the end. The result
    // is the new position, so an offset of 0 from origin 1 just asks where the file stands.
    EXPECT_EQ(dos_seek(f, 0, 1), 1);  // the read-ahead does not count
    EXPECT_EQ(dos_seek(f, 0, 2), 10);
    EXPECT_EQ(dos_seek(f, -3, 1), 7);
    EXPECT_EQ(dos_eof(f), 0);
    char buf[8];
    // From position 7 of 10 only 3 bytes remain. The short read sets the end state, which the next
    // successful seek clears.
    EXPECT_EQ(dos_read(f, buf, 5), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_NE(dos_eof(f), 0);
    EXPECT_EQ(dos_seek(f, 2, 0), 2);
    EXPECT_EQ(dos_eof(f), 0);
    EXPECT_EQ(dos_getc(f), '2');
    EXPECT_EQ(dos_seek(f, -5, 0), -1);
    EXPECT_EQ(dos_seek(f, 0, 3), -1);
    EXPECT_EQ(dos_getc(f), '3');  // a failed seek leaves the position
    EXPECT_EQ(dos_close(f), 0);
}

TEST_F(DosFilesTest, FileTimeRoundTripSurvivesLaterWritesAndClose) {
    dos_file* f = dos_open("T.BIN", "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_write(f, "data", 4), 4);
    // Set between two writes on purpose: the bytes still buffered reach the disk at close and
    // would move the modification time to now, unless the time set here is applied after them.
    EXPECT_EQ(dos_set_file_time(f, date_19940315, time_134530), 0);
    uint16_t date = 0, time = 0;
    EXPECT_EQ(dos_get_file_time(f, &date, &time), 0);
    EXPECT_EQ(date, date_19940315);
    EXPECT_EQ(time, time_134530);
    EXPECT_EQ(dos_write(f, "more", 4), 4);  // buffered: written at close
    EXPECT_EQ(dos_close(f), 0);
    EXPECT_EQ(get("T.BIN"), "datamore");

    // Checked through the host's own stat, so that a set and a get which were wrong in the same
    // way could not agree with each other. The DOS words are taken as local time.
    struct stat st;
    ASSERT_EQ(stat("T.BIN", &st), 0);
    tm local = {};
    local.tm_year = 94;
    local.tm_mon = 2;
    local.tm_mday = 15;
    local.tm_hour = 13;
    local.tm_min = 45;
    local.tm_sec = 30;
    // Lets mktime work out whether summer time applied on that day, whatever zone the test runs
    // in.
    local.tm_isdst = -1;
    EXPECT_EQ(st.st_mtime, mktime(&local));

    f = dos_open("T.BIN", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_get_file_time(f, &date, &time), 0);
    EXPECT_EQ(date, date_19940315);
    EXPECT_EQ(time, time_134530);
    // Words that name no day are refused and change nothing.
    EXPECT_EQ(dos_set_file_time(f, (14 << 9) | (13 << 5) | 1, 0), -1);
    // Each field fits its bits, but February has no day 30. The lines around it try month 13 and
    // hour 24.
    EXPECT_EQ(dos_set_file_time(f, (14 << 9) | (2 << 5) | 30, 0), -1);
    EXPECT_EQ(dos_set_file_time(f, date_19940315, 24 << 11), -1);
    EXPECT_EQ(dos_close(f), 0);
    ASSERT_EQ(stat("T.BIN", &st), 0);
    EXPECT_EQ(st.st_mtime, mktime(&local));
}

TEST_F(DosFilesTest, PathsLoseTheDriveAndTakeBackslashesAndShiftJisNames) {
    fs::create_directory("SUB");
    // `dir` is a full path, so after the slashes are turned this reads like C:\tmp\..., and
    // dropping the drive must give back the same directory.
    std::string dos_dir = "C:" + dir.string();
    std::replace(dos_dir.begin(), dos_dir.end(), '/', '\\');
    dos_file* f = dos_open((dos_dir + "\\SUB\\A.TXT").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_write(f, "x", 1), 1);
    EXPECT_EQ(dos_close(f), 0);
    EXPECT_EQ(get("SUB/A.TXT"), "x");

    // A drive with a relative path stays relative; 表 ends in byte 5Ch.
    f = dos_open("a:SUB\\\x95\x5C.TXT", "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_close(f), 0);
    // Looked up by its UTF-8 name: the two bytes 95h 5Ch must be converted as one character.
    // Taking the 5Ch for a backslash would split the name and look for a directory.
    EXPECT_TRUE(fs::exists("SUB/表.TXT"));

    EXPECT_EQ(dos_rename("SUB\\\x95\x5C.TXT", "SUB\\B.TXT"), 0);
    EXPECT_TRUE(fs::exists("SUB/B.TXT"));
    // As DOS does, an existing name is not replaced.
    EXPECT_EQ(dos_rename("SUB\\B.TXT", "SUB\\A.TXT"), -1);
    // The host's rename replaces an existing target without complaint, so the content is checked
    // as well as the return value.
    EXPECT_EQ(get("SUB/A.TXT"), "x");
    EXPECT_EQ(dos_delete("C:SUB\\B.TXT"), 0);
    EXPECT_FALSE(fs::exists("SUB/B.TXT"));
}

// The temporary name k after `name` in the sequence they come in: the six
// characters after "TS" count in base 36.
std::string temp_name_after(std::string name, int k) {
    constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (; k > 0; --k) {
        // Index 7 is the last of the six counting characters and 2 the first. For example,
        // TS00001Z.TMP turns its Z to 0, carries, and becomes TS000020.TMP. After ZZZZZZ it wraps
        // to 000000.
        for (int i = 7; i >= 2; --i) {
            const char* at = std::strchr(digits, name[static_cast<size_t>(i)]);
            // `at` points into `digits`, so the next character is the next digit, and the
            // terminator follows Z. A character not in `digits` would make `at` null, so the name
            // must hold only digits and capitals there.
            const bool carry = at[1] == '\0';
            name[static_cast<size_t>(i)] = carry ? '0' : at[1];
            if (!carry) break;
        }
    }
    return name;
}

TEST_F(DosFilesTest, TempNamesAreFreshEightThreeNamesInTheDirectoryGiven) {
    char first[32], second[32];
    ASSERT_EQ(dos_temp_name(nullptr, first, sizeof first), 0);
    EXPECT_EQ(std::strlen(first), 12u);
    EXPECT_EQ(std::string(first, 2), "TS");
    EXPECT_EQ(std::string(first + 8), ".TMP");
    // Only a name is handed out; the file is not created. The caller does that, as the next lines
    // do.
    EXPECT_FALSE(fs::exists(first));
    dos_file* f = dos_open(first, "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_close(f), 0);
    ASSERT_EQ(dos_temp_name("", second, sizeof second), 0);
    EXPECT_STRNE(first, second);
    EXPECT_FALSE(fs::exists(second));
    char small[8];
    // A name takes 13 bytes, 12 characters and the terminator, so 8 is refused rather than cut
    // short. `in_sub` below is exactly large enough.
    EXPECT_EQ(dos_temp_name(nullptr, small, sizeof small), -1);

    // The next names are taken in SUB, not here: the one given for SUB is
    // free there.
    fs::create_directory("SUB");
    // These names are free in the current directory but taken in SUB, so a search in the wrong
    // place would return one of them. Three are used up so that one is still met even if the
    // refused call above consumed a name.
    for (int k = 1; k <= 3; ++k) put("SUB/" + temp_name_after(second, k), "taken");
    char in_sub[13];
    ASSERT_EQ(dos_temp_name("SUB\\", in_sub, sizeof in_sub), 0);
    EXPECT_FALSE(fs::exists(std::string("SUB/") + in_sub)) << in_sub;
    EXPECT_EQ(std::string(in_sub, 2), "TS");
}

TEST_F(DosFilesTest, EndingTheProgramWritesWhatWaitsInTheBuffers) {
    // The block runs in a child process that shares this directory, so the file can be read here
    // afterwards. It never calls dos_close; the data has to be written during the normal exit.
    EXPECT_EXIT(
        {
            dos_file* f = dos_open("EXIT.TXT", "wb");
            dos_write(f, "kept", 4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(get("EXIT.TXT"), "kept");
}

TEST_F(DosFilesTest, DeviceFaultsCallTheCriticalHandlerFirst) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // A small write waits in the buffer; the disk-full shows when it goes out.
    dos_file* f = dos_open("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    // Success here only means that the buffer took the bytes. The failure, and the handler's
    // single call, come with dos_close, so a caller must check that result too.
    EXPECT_EQ(dos_write(f, "0123456789", 10), 10);
    EXPECT_TRUE(critical_codes.empty());
    EXPECT_EQ(dos_close(f), -1);
    EXPECT_EQ(critical_codes, std::vector<int>{0x0A});

    critical_codes.clear();
    f = dos_open("C:\\dev\\full", "wb");
    ASSERT_NE(f, nullptr);
    std::string block(8192, 'x');
    EXPECT_EQ(dos_write(f, block.data(), static_cast<int32_t>(block.size())), -1);
    EXPECT_EQ(critical_codes, std::vector<int>{0x0A});
    // The fault was already reported by the write. Close succeeds, so the refused block is not
    // kept waiting and tried again.
    EXPECT_EQ(dos_close(f), 0);
}

// ---- directory search -------------------------------------------------------

struct find_case {
    // Becomes part of the test's name, so googletest requires it to be unique and made of letters,
    // digits or underscores.
    const char* name;
    std::string pattern;
    std::vector<std::string> want;  // sorted
};

// Serves both the TEST_P test and the TEST_F ones, which share the same files. The TEST_F tests
// have no parameter and must not call GetParam.
class DosFind : public DosFilesTest, public ::testing::WithParamInterface<find_case> {
   protected:
    void SetUp() override {
        // Must come first: it makes the fresh directory current, and without it the files below
        // would be put wherever the tests were started.
        DosFilesTest::SetUp();
        for (const char* n : {"ABC.TXT", "abd.txt", "AB", "README", "x.y.z", ".hidden"})
            put(n, "12345");
        put("日本.TXT", "");
        put("caf\u00e9.txt", "");  // no Shift-JIS spelling
        // Matches AB* by name, yet is absent from the expected lists because searches give files
        // and not directories.
        fs::create_directory("ABDIR");
        fs::create_directory("SUB");
        put("SUB/AB1.TXT", "");
        put("SUB/inner.dat", "");
    }

    // A failed search and one with no match both give an empty list. The names are sorted because
    // a directory has no promised order.
    static std::vector<std::string> find_all(const std::string& pattern) {
        std::vector<std::string> out;
        dos_find_block block = {};
        for (int r = dos_find_first(pattern.c_str(), &block); r == 0; r = dos_find_next(&block))
            out.push_back(block.name);
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The Shift-JIS bytes of the file that SetUp creates under its UTF-8 name. It must stay above the
// two tables below, which copy it while they are initialised in order of definition.
const std::string nihon_txt = "\x93\xFA\x96\x7B.TXT";
// In byte order, as std::sort leaves them: capitals before small letters, and 93h after all ASCII.
// The dot file, the name without a Shift-JIS spelling and the directories are left out.
const std::vector<std::string> every_file = {"AB",      "ABC.TXT", "README",
                                             "abd.txt", "x.y.z",   nihon_txt};

const find_case find_cases[] = {
    {"StarDotStarIsEveryFile", "*.*", every_file},
    {"StarIsEveryFile", "*", every_file},
    {"PrefixStar", "AB*", {"AB", "ABC.TXT", "abd.txt"}},
    {"PrefixStarDotStar", "ab*.*", {"AB", "ABC.TXT", "abd.txt"}},
    {"Extension", "*.TXT", {"ABC.TXT", "abd.txt", nihon_txt}},
    {"QuestionMarkIsOneCharacter", "AB?.TXT", {"ABC.TXT", "abd.txt"}},
    {"QuestionMarkTakesADoubleByteCharacter", "??.TXT", {nihon_txt}},
    {"DotStarAlsoMatchesNoExtension", "README.*", {"README"}},
    {"ExactName", "x.y.z", {"x.y.z"}},
    {"DirectoryPartGivesBareNames", "SUB\\*.*", {"AB1.TXT", "inner.dat"}},
    {"DriveAndDirectoryPart", "C:SUB\\AB*", {"AB1.TXT"}},
    {"NoMatch", "Q*", {}},
    {"MissingDirectory", "NOSUCH\\*.*", {}},
    {"EmptyNamePart", "SUB\\", {}},
};

TEST_P(DosFind, FindsOrdinaryFilesMatchingThePattern) {
    const find_case& c = GetParam();
    EXPECT_EQ(find_all(c.pattern), c.want);
    EXPECT_TRUE(critical_codes.empty());
}

INSTANTIATE_TEST_SUITE_P(Patterns, DosFind, ::testing::ValuesIn(find_cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(DosFind, FoundFileCarriesSizeAndTime) {
    dos_file* f = dos_open("ABC.TXT", "rb");
    ASSERT_NE(f, nullptr);
    // Works on a file opened only for reading, and so leaves the 5 bytes that the size check below
    // relies on.
    ASSERT_EQ(dos_set_file_time(f, date_19940315, time_134530), 0);
    EXPECT_EQ(dos_close(f), 0);
    dos_find_block block = {};
    ASSERT_EQ(dos_find_first("ABC.*", &block), 0);
    EXPECT_STREQ(block.name, "ABC.TXT");
    EXPECT_EQ(block.size, 5u);
    EXPECT_EQ(block.date, date_19940315);
    EXPECT_EQ(block.time, time_134530);
    EXPECT_EQ(dos_find_next(&block), -1);
    EXPECT_EQ(dos_find_next(&block), -1);  // finished stays finished
}

TEST_F(DosFind, SearchesCanBeEndedAndRestarted) {
    dos_find_block block = {};
    ASSERT_EQ(dos_find_first("*.*", &block), 0);
    dos_find_close(&block);
    EXPECT_EQ(dos_find_next(&block), -1);
    dos_find_close(&block);  // harmless twice

    // A new search on a block in the middle of one starts afresh.
    ASSERT_EQ(dos_find_first("*.*", &block), 0);
    // README is the only match, so the dos_find_next below must fail; if anything of the earlier
    // *.* search were left, it would return another name.
    ASSERT_EQ(dos_find_first("README", &block), 0);
    EXPECT_STREQ(block.name, "README");
    EXPECT_EQ(dos_find_next(&block), -1);

    // Searches on separate blocks run side by side.
    dos_find_block a = {}, b = {};
    ASSERT_EQ(dos_find_first("AB*", &a), 0);
    ASSERT_EQ(dos_find_first("SUB\\*.*", &b), 0);
    // Both start at 1 because each dos_find_first has already delivered a file. Search `b` was
    // begun before `a` went on, so a position shared between blocks would spoil the counts.
    int in_a = 1, in_b = 1;
    while (dos_find_next(&a) == 0) ++in_a;
    while (dos_find_next(&b) == 0) ++in_b;
    EXPECT_EQ(in_a, 3);
    EXPECT_EQ(in_b, 2);
}

}  // namespace
