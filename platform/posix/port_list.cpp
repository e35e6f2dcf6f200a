// The port list from sysfs: /sys/class/tty's entries with a device behind
// them, their drivers, the USB device up their parent chain, the
// /dev/serial/by-id links that name them, and the lock files that hold them.
//
// TSUBAME_SYSFS and TSUBAME_DEVDIR move /sys and /dev elsewhere, for tests.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ports.h"
#include "platform/posix/posix_internal.h"
#include "platform/text_escape.h"

namespace {

// A device's strings are short; a longer file is cut here.
constexpr size_t attr_max = 255;
// How far up from a port's device the USB device may lie (its interface,
// then the device itself; a hub adds none).
constexpr int usb_levels = 4;

std::string root_of(const char* variable, const char* fallback) {
    const char* v = getenv(variable);
    return v && *v ? v : fallback;
}

// A sysfs attribute's first line, without following a final link; "" when
// it cannot be read.
std::string read_attr(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[attr_max + 1];
    ssize_t n = read(fd, buf, attr_max);
    close(fd);
    if (n <= 0) return "";
    std::string text(buf, static_cast<size_t>(n));
    size_t lf = text.find('\n');
    if (lf != std::string::npos) text.resize(lf);
    return text;
}

std::string link_target(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Printable ASCII as it is, every other byte as \xNN, cut to fit size.
void put_clean(char* out, size_t size, const std::string& text) {
    text_escape(out, size, text.data(), text.size(), text_ascii_shown);
}

uint16_t hex_id(const std::string& text) {
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 16);
    return end != text.c_str() && v <= 0xFFFF ? static_cast<uint16_t>(v) : 0;
}

// A serial-core port whose UART type is 0 has no chip: the kernel makes
// ttyS0-ttyS31 whether or not a UART answers.
bool has_hardware(const std::string& entry) {
    struct stat st;
    if (lstat((entry + "/device").c_str(), &st) != 0) return false;
    std::string type = read_attr(entry + "/type");
    return type.empty() || type != "0";
}

// The USB device above the port's device: the first directory up the chain
// that has idVendor and idProduct, inside the sysfs tree.
void find_usb(const std::string& device, const std::string& sys_root, serial_port_info* p) {
    char* real = realpath(device.c_str(), nullptr);
    if (real == nullptr) return;
    std::string dir = real;
    free(real);
    char* root = realpath(sys_root.c_str(), nullptr);
    std::string inside = root ? std::string(root) + "/" : "/";
    free(root);
    for (int level = 0; level < usb_levels && dir.compare(0, inside.size(), inside) == 0; ++level) {
        std::string vendor = read_attr(dir + "/idVendor");
        std::string product = read_attr(dir + "/idProduct");
        if (!vendor.empty() && !product.empty()) {
            p->usb = true;
            p->vendor = hex_id(vendor);
            p->product = hex_id(product);
            std::string name = read_attr(dir + "/manufacturer");
            std::string model = read_attr(dir + "/product");
            if (!name.empty() && !model.empty()) name += " ";
            put_clean(p->name, sizeof p->name, name + model);
            return;
        }
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) return;
        dir.resize(slash);
    }
}

// The driver of the port's device. The kernel's serial-base bus puts a port
// and a controller device of its own between a UART's tty and the device
// that has it: the driver of that device is the one that tells.
std::string find_driver(const std::string& device) {
    char* real = realpath(device.c_str(), nullptr);
    if (real == nullptr) return "";
    std::string dir = real;
    free(real);
    for (int level = 0; level < usb_levels; ++level) {
        std::string target = link_target(dir + "/driver");
        if (target.find("/serial-base/") == std::string::npos) return base_name(target);
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) return "";
        dir.resize(slash);
    }
    return "";
}

// The /dev/serial/by-id links, by the name of the device each names.
std::vector<std::pair<std::string, std::string>> by_id_links(const std::string& dev_root) {
    std::vector<std::pair<std::string, std::string>> links;
    const std::string dir = dev_root + "/serial/by-id";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return links;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string target = link_target(dir + "/" + e->d_name);
        if (!target.empty()) links.emplace_back(base_name(target), dir + "/" + e->d_name);
    }
    closedir(d);
    std::sort(links.begin(), links.end());
    return links;
}

void find_holder(const std::string& name, serial_port_info* p) {
    long pid = posix_lock_holder("/dev/" + name);
    if (pid <= 0 || pid > INT32_MAX) return;
    p->holder = static_cast<int32_t>(pid);
    put_clean(p->holder_name, sizeof p->holder_name,
              read_attr("/proc/" + std::to_string(pid) + "/comm"));
}

}  // namespace

int serial_ports_list(serial_port_info* ports, int max) {
    const std::string sys_root = root_of("TSUBAME_SYSFS", "/sys");
    const std::string dev_root = root_of("TSUBAME_DEVDIR", "/dev");
    const std::string class_dir = sys_root + "/class/tty";
    std::vector<std::string> names;
    if (DIR* d = opendir(class_dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            // Bluetooth serial ports have no device behind them in sysfs.
            if (has_hardware(class_dir + "/" + e->d_name) ||
                std::strncmp(e->d_name, "rfcomm", 6) == 0)
                names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    const auto links = by_id_links(dev_root);
    int count = 0;
    for (const std::string& name : names) {
        if (count < max) {
            serial_port_info* p = &ports[count];
            *p = serial_port_info{};
            put_clean(p->path, sizeof p->path, dev_root + "/" + name);
            for (const auto& link : links)
                if (link.first == name) {
                    put_clean(p->by_id, sizeof p->by_id, link.second);
                    break;
                }
            const std::string device = class_dir + "/" + name + "/device";
            put_clean(p->driver, sizeof p->driver, find_driver(device));
            find_usb(device, sys_root, p);
            find_holder(name, p);
        }
        ++count;
    }
    return count;
}
