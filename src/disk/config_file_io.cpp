#include "disk/config_file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "disk/durable_file.hpp"
#include "disk/file_descriptor.hpp"
#include "protocol/console.hpp"
#include "protocol/json_tree.hpp"
#include "protocol/unicode.hpp"

namespace tessaly {

namespace {

std::string error_text(int error) {
    return std::generic_category().message(error);
}

}  // namespace

std::variant<std::string, ConfigFileMissing, ConfigFileUnreadable> read_config_file(
    const std::string& path) {
    const std::string elsewhere = "put a JSON file there or set CONFIG_PATH to one";
    auto result = read_regular_file(path);
    if (auto* failure = std::get_if<FileReadError>(&result)) {
        // Only a path that names nothing is missing: under a regular file
        // (ENOTDIR) something is in the way, so it is not created either.
        if (failure->code == ENOENT) {
            // Created through the link, the defaults would leave the file the
            // host meant unread; the link refuses to be replaced anyway.
            if (auto target = link_text(path)) {
                return ConfigFileUnreadable{
                    "a link to " + console_safe(*target) + ", which does not exist",
                    "point the link at the configuration file or remove it"};
            }
            return ConfigFileMissing{};
        }
        if (failure->code == 0) return ConfigFileUnreadable{"not a regular file", elsewhere};
        if (failure->code == EACCES || failure->code == EPERM) {
            return ConfigFileUnreadable{error_text(failure->code), "let the server's user read it"};
        }
        return ConfigFileUnreadable{error_text(failure->code), elsewhere};
    }
    auto& text = std::get<std::string>(result);
    if (const std::size_t valid = valid_utf8_prefix(text); valid != text.size()) {
        const bool utf16 = text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF");
        return ConfigFileUnreadable{std::string(utf16 ? "UTF-16 text" : "not UTF-8 text") + " at " +
                                        json_position(text, valid),
                                    "save it as UTF-8 text"};
    }
    return std::move(text);
}

std::optional<std::string> link_text(const std::string& path) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

std::optional<std::string> replace_config_file(const std::string& path, std::string_view text) {
    std::string error;
    const auto target = link_target(path, error);
    if (!target) return error;
    struct stat before {};
    if (::stat(target->c_str(), &before) != 0)
        return "stat " + target->string() + ": " + std::generic_category().message(errno);
    const mode_t mode = before.st_mode & 07777;
    std::filesystem::path temp = *target;
    temp += ".tmp";
    // Made afresh and never through a link, so that no mode or owner is left
    // over from an earlier attempt; the owner's alone while written, then the
    // mode exactly as it was, whatever the umask.
    bool done = write_fresh_file(temp, text, true, error, mode & 0600);
    if (done && ::chmod(temp.c_str(), mode) != 0) {
        error = "chmod " + temp.string() + ": " + std::generic_category().message(errno);
        done = false;
    }
    done =
        done && rename_file(temp, *target, error) && sync_directory(directory_of(*target), error);
    if (done) return std::nullopt;
    ::unlink(temp.c_str());
    return error;
}

std::optional<std::string> create_config_file(const std::string& path, std::string_view text) {
    // O_EXCL also refuses a symbolic link, dangling or not.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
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

std::string not_started(std::string_view remedy) {
    return " \u2013 the server does not start; " + std::string(remedy) + ", then start it again";
}

}  // namespace tessaly
