#pragma once

#include <cstdio>
#include <string>
#include <vector>

// "--devices ACTION [ARGUMENT]" of the program: lists the device registry
// beside the configuration file or changes it, and exits. It opens no
// window and takes no single-instance lock, so it works beside a running
// server, which sees the change at its device's next request.
//
// Run as root on a folder that belongs to another user (a service's state
// folder), it acts as that user once it has read the configuration, and it
// refuses a registry, lock or log file that is a link or that others may
// write: the files it makes are that user's, and none of that user's can
// lead it elsewhere.
struct TDeviceCommand {
    std::string ConfigFile;   // the configuration file in use
    bool ConfigNamed = false; // named by --config: it must exist
    std::string Action;       // list, allow, refuse, forget, accept-new
    std::vector<std::string> Arguments;
    bool ReadOnly = false;
    bool SessionsGiven = false; // --sessions LIST: the device's sessions become LIST
    std::string Sessions;
    bool AllSessions = false; // --all-sessions: the device's session limit is lifted
};

// Prints what it did on out, a clear message on err; returns the exit code:
// 0 done, 1 the change failed (an unknown device, a registry or log it cannot
// or must not write, a lock held too long), 2 a bad option.
int RunDeviceCommand(const TDeviceCommand& command, FILE* out, FILE* err);
