#pragma once
// Redirects a descriptor (standard error, say) into a temporary file for the
// lifetime of the object, so a test can read back exactly what was written.

#include <cstdio>
#include <string>
#include <unistd.h>

namespace vemra::test {

class CapturedFd {
public:
    explicit CapturedFd(int fd) : m_fd{fd}, m_file{std::tmpfile()} {
        std::fflush(nullptr);
        m_saved = ::dup(fd);
        ::dup2(::fileno(m_file), fd);
    }
    CapturedFd(const CapturedFd&) = delete;
    CapturedFd& operator=(const CapturedFd&) = delete;
    ~CapturedFd() {
        restore();
        std::fclose(m_file);
    }

    // Everything written so far; the descriptor stays redirected.
    std::string text() const {
        std::string out;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(::fileno(m_file), buffer, sizeof buffer, at);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

    void restore() {
        if (m_saved < 0) return;
        ::dup2(m_saved, m_fd);
        ::close(m_saved);
        m_saved = -1;
    }

private:
    int m_fd;
    std::FILE* m_file;
    int m_saved = -1;
};

}  // namespace vemra::test
