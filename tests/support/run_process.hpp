/*
 * Points the child's descriptors 1 and 2 at two temporary files, waits for it to end, then reads
 * both files into a ProcessResult. As files rather than pipes take the output, a child that writes
 * a lot does not block while the parent merely waits. The files are read after the wait, since
 * before it the text could be incomplete.
 */
#pragma once
// Runs a program to its end with exactly the given argument vector (which may
// be empty, not even a program name), capturing standard output and error.

#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vemra::testing {

struct ProcessResult {
    int exitStatus = -1;  // -1 when the process did not exit normally
    std::string standardOutput;
    std::string standardError;
};

inline std::string readWhole(std::FILE* file) {
    std::string out;
    // The child's duplicate of this descriptor shares its offset, which is left at the end of what
    // was written.
    std::rewind(file);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, n);
    return out;
}

inline ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                                const std::string& workingDirectory = {}) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ::fileno(out), 1);
    posix_spawn_file_actions_adddup2(&actions, ::fileno(err), 2);
    if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());

    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    ProcessResult result;
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {}
        // After a failed spawn or a death by signal the status keeps its initial -1.
        if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.standardOutput = readWhole(out);
    result.standardError = readWhole(err);
    std::fclose(out);
    std::fclose(err);
    return result;
}

}  // namespace vemra::testing
