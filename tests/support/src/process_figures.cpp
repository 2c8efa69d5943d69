// What a running process costs, read from /proc.

#include "testsupport/process_figures.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

namespace vemra::test {

// Adds up the first schedstat field, the time on the CPU, over the threads listed now; -1 when the
// task folder cannot be opened. A thread that has ended is no longer listed, so its time drops out
// of the sum.
double cpuNanoseconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> dir{::opendir(tasks.c_str()), ::closedir};
    if (!dir) return -1;
    double total = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in{tasks + "/" + entry->d_name + "/schedstat"};
        double onCpu = 0;
        // A thread may end between the listing and this read; it then adds nothing.
        if (in >> onCpu) total += onCpu;
    }
    return total;
}

double residentKiB(pid_t pid) {
    std::ifstream in{"/proc/" + std::to_string(pid) + "/statm"};
    double sizePages = 0;
    double residentPages = -1;
    if (!(in >> sizePages >> residentPages)) return -1;
    // statm counts pages: 300 pages of 4096 bytes give 1200 KiB.
    return residentPages * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

}  // namespace vemra::test
