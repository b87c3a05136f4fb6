#pragma once

// A fresh simulated world and library state for each test of the core on the
// sim backend.

#include "velklib/lpt_link.h"
#include "velklib/os/sim/lpt_device_model.h"
#include "velklib/os/sim/sim_world.h"
#include "velklib/velk_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(velksim::scenario{}); }
    void TearDown() override { Reset(velksim::scenario{}); }

    // Library as loaded, world at power-on of `setup`.
    void Reset(const velksim::scenario& setup) {
        velk::library().reset();
        velksim::the_world().reset(setup);
    }

    velksim::world& World() { return velksim::the_world(); }
    velksim::lpt_device_model& Device() { return *World().lpt_device(); }

    // The port log as text relative to `base`: "out +2 05", "in +1 DF".
    std::vector<std::string> Trace(uint16_t base, bool writes_only = false) const {
        std::vector<std::string> lines;
        for (const auto& access : velksim::the_world().port_log()) {
            if (writes_only && !access.write)
                continue;
            char line[32];
            std::snprintf(line, sizeof line, "%s +%X %02X", access.write ? "out" : "in",
                          static_cast<unsigned>(static_cast<uint16_t>(access.port - base)),
                          access.value);
            lines.emplace_back(line);
        }
        return lines;
    }

    // Values written to one register, in order.
    std::vector<uint8_t> Writes(uint16_t port) const {
        std::vector<uint8_t> values;
        for (const auto& access : velksim::the_world().port_log())
            if (access.write && access.port == port)
                values.push_back(access.value);
        return values;
    }

    size_t Reads(uint16_t port) const {
        const auto& log = velksim::the_world().port_log();
        return static_cast<size_t>(std::count_if(
            log.begin(), log.end(), [port](const auto& a) { return !a.write && a.port == port; }));
    }

    size_t Calls(const std::string& prefix) const {
        const auto& calls = velksim::the_world().os_calls();
        return static_cast<size_t>(std::count_if(
            calls.begin(), calls.end(), [&](const auto& c) { return c.rfind(prefix, 0) == 0; }));
    }
};
