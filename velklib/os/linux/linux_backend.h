#pragma once

// The linux backend's one seam: the kernel calls that give and use the I/O-port
// right. Tests put stubs here so that no test ever touches a real port (CI runs
// as root, where the real calls would succeed). Not part of the library's
// exports.

#include <cstdint>

struct velk_linux_port_calls {
    int (*ioperm)(unsigned long from, unsigned long count, int turn_on);
    int (*iopl)(int level);
    uint8_t (*inb)(uint16_t port);
    void (*outb)(uint8_t value, uint16_t port);
};

// Replaces the port calls, all four at once; forgets any right granted so far.
void velk_linux_set_port_calls(const velk_linux_port_calls& calls);
