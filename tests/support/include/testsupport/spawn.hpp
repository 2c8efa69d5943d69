#pragma once
// Starting a program as a child process, for tests and benchmarks: this
// process's environment with the changes asked for, standard input from
// /dev/null, standard output and error to files; and reading a file back.
//
//   pid_t pid = spawnProgram({"Xvfb", "-displayfd", "3"}, {{"DISPLAY", std::nullopt}}, {}, {}, pipe[1]);

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace vemra::test {

// Environment changes: a value sets the variable, nothing removes it.
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This process's environment, "NAME=value" a variable, with `changes` made.
inline std::vector<std::string> environmentWith(const Environment& changes) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable{*entry};
        const std::string_view name = variable.substr(0, variable.find('='));
        if (std::none_of(changes.begin(), changes.end(), [&](const auto& c) { return c.first == name; }))
            environment.emplace_back(variable);
    }
    for (const auto& [name, value] : changes)
        if (value) environment.push_back(name + "=" + *value);
    return environment;
}

// Starts `arguments[0]` (looked up in PATH when it holds no "/"). `output`
// and `error` are files, created or emptied; empty: /dev/null; the same
// path: one file for both. `descriptor3`, when not -1, becomes the child's
// descriptor 3. The child's pid; -1 with errno set when it could not start.
inline pid_t spawnProgram(std::vector<std::string> arguments, const Environment& changes,
                          const std::string& output, const std::string& error, int descriptor3 = -1) {
    std::vector<std::string> environment = environmentWith(changes);

    std::vector<char*> argv, envp;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    const auto target = [](const std::string& path) { return path.empty() ? "/dev/null" : path.c_str(); };
    constexpr int writeFlags = O_WRONLY | O_CREAT | O_TRUNC;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, target(output), writeFlags, 0644);
    if (!error.empty() && error == output) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else posix_spawn_file_actions_addopen(&actions, 2, target(error), writeFlags, 0644);
    if (descriptor3 >= 0) posix_spawn_file_actions_adddup2(&actions, descriptor3, 3);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) return pid;
    errno = spawned;
    return -1;
}

// A file's whole content; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace vemra::test
