#pragma once

#include <string>

// Where the kernel's views of the system are mounted. The program uses the real ones; a test
// passes a folder that holds a made-up tree of the same shape.
struct SystemRoots
{
    std::string sys = "/sys";
    std::string proc = "/proc";
    // udev's database (data/b<major>:<minor>), absent on systems without udev.
    std::string udev = "/run/udev";
};
