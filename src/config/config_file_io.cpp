#include "config/config_file_io.hpp"

#include "protocol/unicode.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaly {

namespace {

std::string error_text(int error) { return std::generic_category().message(error); }

// Closes on every path out, so a failed read or write leaks no descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the result, since a failed close can mean lost data.
    int release_and_close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

}  // namespace

std::variant<std::string, ConfigFileMissing, ConfigFileUnreadable>
read_config_file(const std::string& path) {
    // O_NONBLOCK: opening a named pipe would otherwise wait for a writer.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) return ConfigFileMissing{};
        return ConfigFileUnreadable{error_text(errno)};
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return ConfigFileUnreadable{error_text(errno)};
    if (S_ISDIR(info.st_mode)) return ConfigFileUnreadable{error_text(EISDIR)};
    if (!S_ISREG(info.st_mode)) return ConfigFileUnreadable{"not a regular file"};

    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return ConfigFileUnreadable{error_text(errno)};
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (!is_valid_utf8(text)) return ConfigFileUnreadable{"not UTF-8 text"};
    return text;
}

std::optional<std::string> create_config_file(const std::string& path, std::string_view text) {
    // O_EXCL also refuses a symbolic link, dangling or not.
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.get() < 0) return error_text(errno);
    // The umask may have taken the owner's write bit; passwords go in here, so
    // nobody else gets any.
    ::fchmod(file.get(), 0600);

    const auto fail = [&](int error) -> std::optional<std::string> {
        ::unlink(path.c_str());  // ours: created just now under O_EXCL
        return error_text(error);
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(file.get(), text.data() + done, text.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (file.release_and_close() != 0) return fail(errno);
    return std::nullopt;
}

}  // namespace tessaly
