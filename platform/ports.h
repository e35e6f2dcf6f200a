// The serial ports the system has, for the port list (tsubame --list): each
// with its stable name, its driver, the USB adapter behind it and whoever
// holds it. Needs neither the machine nor the user's terminal.
#pragma once

#include <cstdint>

struct serial_port_info {
    char path[160];   // the device: "/dev/ttyUSB0"
    char by_id[320];  // its /dev/serial/by-id link, "" for none
    char driver[48];  // the kernel's driver ("ftdi_sio", "cdc_acm"), "" when unknown
    bool usb;         // a USB device stands behind it
    uint16_t vendor;  // its idVendor and idProduct, when usb
    uint16_t product;
    char name[160];        // its manufacturer and product strings, "" for none
    int32_t holder;        // the process of a live lock file on it, 0 for none
    char holder_name[48];  // that process's command name, "" when unknown
};

// Every serial port with hardware behind it (ttyS ports without a UART are
// left out, as the kernel reports them), sorted by name, up to max records:
// the count found, which may exceed max. Every text is printable ASCII: a
// device's own strings and names come from outside and are shown with any
// other byte as \xNN.
int serial_ports_list(serial_port_info* ports, int max);
