// velnor-archive-tool zip <archive> <folder>
// Writes a new zip at <archive> (which must not exist yet) holding the regular files under <folder>,
// named by their paths relative to it, in name order. Symbolic links are not followed. Exit 0 on
// success; otherwise a one-line reason on standard error and exit 1 (2 for a usage error).

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Failure {
    std::string reason;
};

std::vector<fs::path> regularFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && !entry.is_symlink())
            files.push_back(fs::relative(entry.path(), folder));
    }
    std::sort(files.begin(), files.end());
    return files;
}

void addFile(archive* zip, const fs::path& folder, const fs::path& name) {
    const fs::path source = folder / name;
    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw Failure{source.string() + ": " + std::strerror(errno)};
    struct stat info {};
    fstat(fd, &info);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, name.generic_string().c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, info.st_size);
    archive_entry_set_mtime(entry, info.st_mtim.tv_sec, 0);
    if (archive_write_header(zip, entry) != ARCHIVE_OK) {
        archive_entry_free(entry);
        close(fd);
        throw Failure{archive_error_string(zip)};
    }
    archive_entry_free(entry);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            throw Failure{source.string() + ": " + std::strerror(error)};
        }
        if (n == 0)
            break;
        if (archive_write_data(zip, buffer.data(), static_cast<std::size_t>(n)) < 0) {
            close(fd);
            throw Failure{archive_error_string(zip)};
        }
    }
    close(fd);
}

void writeZip(const fs::path& target, const fs::path& folder) {
    const std::vector<fs::path> files = regularFiles(folder);
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        throw Failure{target.string() + ": " + std::strerror(errno)};
    archive* zip = archive_write_new();
    archive_write_set_format_zip(zip);
    try {
        if (archive_write_open_fd(zip, fd) != ARCHIVE_OK)
            throw Failure{archive_error_string(zip)};
        for (const fs::path& name : files)
            addFile(zip, folder, name);
        if (archive_write_close(zip) != ARCHIVE_OK)
            throw Failure{archive_error_string(zip)};
    } catch (...) {
        archive_write_free(zip);
        close(fd);
        throw;
    }
    archive_write_free(zip);
    if (fsync(fd) != 0 || close(fd) != 0)
        throw Failure{target.string() + ": " + std::strerror(errno)};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "zip") {
        std::fputs("usage: velnor-archive-tool zip <archive> <folder>\n", stderr);
        return 2;
    }
    try {
        writeZip(argv[2], argv[3]);
        return 0;
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s\n", failure.reason.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    return 1;
}
