// The port list over a sysfs tree and a /dev built in a temporary directory
// as the kernel and udev lay them out (a USB adapter with its by-id link, an
// ACM device, a UART behind the serial-base bus, a ttyS without a UART, a
// Bluetooth port, a virtual console), with lock files live and stale; and
// over the machine's own /sys and /dev.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/ports.h"

namespace {

namespace fs = std::filesystem;

class PortList : public ::testing::Test {
   protected:
    void SetUp() override {
        root =
            fs::temp_directory_path() / ("tsubame_ports_" + std::to_string(std::random_device{}()));
        sys = root / "sys";
        dev = root / "dev";
        fs::create_directories(sys / "class/tty");
        fs::create_directories(dev / "serial/by-id");
        fs::create_directories(root / "lock");
        setenv("TSUBAME_SYSFS", sys.c_str(), 1);
        setenv("TSUBAME_DEVDIR", dev.c_str(), 1);
        setenv("TSUBAME_LOCK_DIR", (root / "lock").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TSUBAME_SYSFS");
        unsetenv("TSUBAME_DEVDIR");
        unsetenv("TSUBAME_LOCK_DIR");
        fs::remove_all(root);
    }

    static void put(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    static void link(const fs::path& at, const std::string& target) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    }
    // A driver link as the kernel makes it: into the bus's drivers.
    void driver(const fs::path& device, const std::string& bus, const std::string& name) {
        fs::create_directories(sys / "bus" / bus / "drivers" / name);
        fs::create_symlink(fs::relative(sys / "bus" / bus / "drivers" / name, device),
                           device / "driver");
    }
    // The tty class entry of a device: its directory under the device, the
    // class link to it, and its device link back (none for a virtual one).
    fs::path tty(const fs::path& device, const std::string& name) {
        const fs::path dir = device / "tty" / name;
        fs::create_directories(dir);
        fs::create_symlink(fs::relative(dir, sys / "class/tty"), sys / "class/tty" / name);
        if (device.filename() != "tty")
            fs::create_symlink("../../../" + device.filename().string(), dir / "device");
        return dir;
    }

    void build_tree() {
        const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1";
        // An FTDI adapter: the USB device, its interface, the usb-serial port.
        const fs::path ftdi = usb / "1-1";
        put(ftdi / "idVendor", "0403\n");
        put(ftdi / "idProduct", "6001\n");
        put(ftdi / "manufacturer", "FTDI\n");
        put(ftdi / "product", "FT232R\x1b]0;owned\x07 UART\n");  // the device's own bytes
        const fs::path port = ftdi / "1-1:1.0/ttyUSB0";
        fs::create_directories(port);
        driver(port, "usb-serial", "ftdi_sio");
        tty(port, "ttyUSB0");
        link(dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0", "../../ttyUSB0");
        // A board with a CDC ACM port: the tty hangs off the interface.
        const fs::path pico = usb / "1-2";
        put(pico / "idVendor", "2e8a\n");
        put(pico / "idProduct", "000a\n");
        put(pico / "product", "Pico\n");
        const fs::path acm = pico / "1-2:1.0";
        fs::create_directories(acm);
        driver(acm, "usb", "cdc_acm");
        tty(acm, "ttyACM0");
        link(dev / "serial/by-id/usb-Raspberry_Pi_Pico_E660-if00", "../../ttyACM0");
        // A UART behind the serial-base bus's controller and port devices.
        const fs::path pnp = sys / "devices/pnp0/00:00";
        const fs::path ctrl = pnp / "00:00:0";
        const fs::path base_port = ctrl / "00:00:0.0";
        fs::create_directories(base_port);
        driver(pnp, "pnp", "serial");
        driver(ctrl, "serial-base", "ctrl");
        driver(base_port, "serial-base", "port");
        put(tty(base_port, "ttyS0") / "type", "4\n");
        // A ttyS the kernel made without a UART to answer it.
        const fs::path platform = sys / "devices/platform/serial8250";
        fs::create_directories(platform);
        driver(platform, "platform", "serial8250");
        put(tty(platform, "ttyS1") / "type", "0\n");
        // A board's own UART, no type attribute.
        const fs::path amba = sys / "devices/platform/fe201000.serial";
        fs::create_directories(amba);
        driver(amba, "amba", "uart-pl011");
        tty(amba, "ttyAMA0");
        // Virtual ttys: a console (left out) and a Bluetooth port (listed).
        const fs::path virt = sys / "devices/virtual/tty";
        tty(virt, "tty0");
        tty(virt, "rfcomm0");
    }

    static void lock(const fs::path& file, long pid) {
        char text[16];
        std::snprintf(text, sizeof text, "%10ld\n", pid);
        put(file, text);
    }

    fs::path root, sys, dev;
};

TEST_F(PortList, ListsEveryPortWithItsAdapterAndHolder) {
    build_tree();
    lock(root / "lock/LCK..ttyACM0", getpid());
    // A stale lock: a process that has ended.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    lock(root / "lock/LCK..ttyUSB0", gone);
    // A link where a lock should be holds nothing and is not followed.
    fs::create_symlink(root / "lock/LCK..ttyACM0", root / "lock/LCK..ttyAMA0");

    serial_port_info ports[8];
    ASSERT_EQ(serial_ports_list(ports, 8), 5);
    struct want {
        const char* name;
        const char* by_id;  // under dev/serial/by-id, "" for none
        const char* driver;
        bool usb;
        uint16_t vendor, product;
        const char* product_name;
        bool held;
    };
    const want wanted[] = {
        {"rfcomm0", "", "", false, 0, 0, "", false},
        {"ttyACM0", "usb-Raspberry_Pi_Pico_E660-if00", "cdc_acm", true, 0x2e8a, 0x000a, "Pico",
         true},
        {"ttyAMA0", "", "uart-pl011", false, 0, 0, "", false},
        {"ttyS0", "", "serial", false, 0, 0, "", false},
        {"ttyUSB0", "usb-FTDI_FT232R_USB_UART_A10K-if00-port0", "ftdi_sio", true, 0x0403, 0x6001,
         "FTDI FT232R\\x1b]0;owned\\x07 UART", false},
    };
    for (int i = 0; i < 5; ++i) {
        const want& w = wanted[i];
        const serial_port_info& p = ports[i];
        SCOPED_TRACE(w.name);
        EXPECT_EQ(std::string(p.path), (dev / w.name).string());
        EXPECT_EQ(std::string(p.by_id),
                  *w.by_id ? (dev / "serial/by-id" / w.by_id).string() : std::string());
        EXPECT_STREQ(p.driver, w.driver);
        EXPECT_EQ(p.usb, w.usb);
        EXPECT_EQ(p.vendor, w.vendor);
        EXPECT_EQ(p.product, w.product);
        EXPECT_STREQ(p.name, w.product_name);
        EXPECT_EQ(p.holder, w.held ? getpid() : 0);
        if (w.held) {
            EXPECT_STREQ(p.holder_name, "posix_tests");
        }
    }

    // Fewer records than ports: the count still tells them all.
    EXPECT_EQ(serial_ports_list(ports, 2), 5);
    EXPECT_STREQ(ports[1].driver, "cdc_acm");
}

TEST_F(PortList, NoTreeMeansNoPorts) {
    fs::remove_all(sys);
    fs::remove_all(dev);
    serial_port_info ports[2];
    EXPECT_EQ(serial_ports_list(ports, 2), 0);
}

// The machine's own ports: whatever it has, each a terminal device in /dev.
TEST(PortListHere, MachinesOwnPortsAreDevices) {
    unsetenv("TSUBAME_SYSFS");
    unsetenv("TSUBAME_DEVDIR");
    std::vector<serial_port_info> ports(256);
    const int n = serial_ports_list(ports.data(), 256);
    ASSERT_GE(n, 0);
    for (int i = 0; i < n && i < 256; ++i) {
        SCOPED_TRACE(ports[i].path);
        EXPECT_EQ(std::string(ports[i].path).rfind("/dev/", 0), 0u);
        struct stat st;
        if (stat(ports[i].path, &st) == 0) {
            EXPECT_TRUE(S_ISCHR(st.st_mode));
        }
    }
}

}  // namespace
