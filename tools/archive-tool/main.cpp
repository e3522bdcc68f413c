// velnor-archive-tool zip <archive> <folder>
//   Writes a new zip at <archive> (which must not exist yet) holding the regular files under <folder>,
//   named by their paths relative to it, in name order, with their executable bits. Symbolic links are
//   not followed.
// velnor-archive-tool unzip <archive> <folder>
//   Unpacks a zip into <folder> (made when missing). Nothing lands outside it: entries with "..", absolute
//   paths, links that lead out, hard links, device nodes and other special files fail the run; set-user
//   and set-group bits are dropped. A truncated or corrupt archive fails.
// velnor-archive-tool attach <image> <folder>
//   The stand-in for mounting an update disk image, which here is a zip of the image's top level:
//   unpacks it as unzip does, then makes the tree read-only.
// velnor-archive-tool detach <folder>
//   Gives the tree its write bits back and empties <folder>.
// Exit 0 on success; otherwise a one-line reason on standard error and exit 1 (2 for a usage error).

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
    // Programs in a bundle stay runnable after the round trip.
    archive_entry_set_perm(entry, (info.st_mode & 0111) != 0 ? 0755 : 0644);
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

// The entry's path relative to the destination, refused when it is absolute or climbs out.
fs::path safeRelativePath(const char* name) {
    if (!name || *name == '\0')
        throw Failure{"entry without a name"};
    const fs::path path(name);
    if (path.is_absolute())
        throw Failure{std::string(name) + ": absolute path"};
    for (const fs::path& part : path)
        if (part == "..")
            throw Failure{std::string(name) + ": leads out of the folder"};
    return path.lexically_normal();
}

// A link's target must stay inside the destination when resolved from the link's own folder.
void checkLinkTarget(const fs::path& entry, const char* target) {
    if (!target || *target == '\0')
        throw Failure{entry.string() + ": link without a target"};
    const fs::path link(target);
    if (link.is_absolute())
        throw Failure{entry.string() + ": link leads out of the folder"};
    int depth = 0;
    for (const fs::path& part : entry.parent_path())
        if (part != "." && !part.empty())
            ++depth;
    for (const fs::path& part : link) {
        if (part == "..")
            --depth;
        else if (part != "." && !part.empty())
            ++depth;
        if (depth < 0)
            throw Failure{entry.string() + ": link leads out of the folder"};
    }
}

struct Reader {
    archive* handle = archive_read_new();
    ~Reader() { archive_read_free(handle); }
};
struct Writer {
    archive* handle = archive_write_disk_new();
    ~Writer() { archive_write_free(handle); }
};

// Both paths absolute.
void unzip(const fs::path& archivePath, const fs::path& folder) {
    const fs::path& source = archivePath;
    fs::create_directories(folder);
    // Entries are written relative to the destination, so libarchive's own checks guard it.
    fs::current_path(folder);
    Reader reader;
    archive_read_support_format_zip(reader.handle);
    if (archive_read_open_filename(reader.handle, source.c_str(), 1 << 16) != ARCHIVE_OK)
        throw Failure{source.string() + ": " + archive_error_string(reader.handle)};
    Writer writer;
    archive_write_disk_set_options(
        writer.handle, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                           ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.handle, &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            throw Failure{source.string() + ": " + archive_error_string(reader.handle)};
        const fs::path relative = safeRelativePath(archive_entry_pathname(entry));
        if (archive_entry_hardlink(entry))
            throw Failure{relative.string() + ": hard links are not unpacked"};
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK)
            checkLinkTarget(relative, archive_entry_symlink(entry));
        else if (type != AE_IFREG && type != AE_IFDIR)
            throw Failure{relative.string() + ": not a file, folder or link"};
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_pathname(entry, relative.c_str());
        if (archive_write_header(writer.handle, entry) != ARCHIVE_OK)
            throw Failure{relative.string() + ": " + archive_error_string(writer.handle)};
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int read = archive_read_data_block(reader.handle, &block, &size, &offset);
            if (read == ARCHIVE_EOF)
                break;
            if (read != ARCHIVE_OK)
                throw Failure{relative.string() + ": " + archive_error_string(reader.handle)};
            if (archive_write_data_block(writer.handle, block, size, offset) != ARCHIVE_OK)
                throw Failure{relative.string() + ": " + archive_error_string(writer.handle)};
        }
        if (archive_write_finish_entry(writer.handle) != ARCHIVE_OK)
            throw Failure{relative.string() + ": " + archive_error_string(writer.handle)};
    }
    if (archive_write_close(writer.handle) != ARCHIVE_OK)
        throw Failure{folder.string() + ": " + archive_error_string(writer.handle)};
}

// Adds or takes away the write bits of everything under `folder`, the folder included; links are left.
void setWritable(const fs::path& folder, bool writable) {
    auto apply = [writable](const fs::path& path) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode))
            return;
        const mode_t mode =
            writable ? (info.st_mode | S_IWUSR) : (info.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH));
        if (chmod(path.c_str(), mode & 07777) != 0)
            throw Failure{path.string() + ": " + std::strerror(errno)};
    };
    // Folders lose their write bits after their contents and get them back before.
    if (writable)
        apply(folder);
    std::vector<fs::path> folders;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && !it->is_symlink()) {
            if (writable)
                apply(it->path());
            else
                folders.push_back(it->path());
        } else {
            apply(it->path());
        }
    }
    if (!writable) {
        for (auto it = folders.rbegin(); it != folders.rend(); ++it)
            apply(*it);
        apply(folder);
    }
}

void attach(const fs::path& image, const fs::path& folder) {
    unzip(image, folder);
    setWritable(folder, false);
}

void detach(const fs::path& folder) {
    setWritable(folder, true);
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        fs::remove_all(entry.path());
}

int usage() {
    std::fputs("usage: velnor-archive-tool zip <archive> <folder>\n"
               "       velnor-archive-tool unzip <archive> <folder>\n"
               "       velnor-archive-tool attach <image> <folder>\n"
               "       velnor-archive-tool detach <folder>\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    try {
        if (command == "zip" && argc == 4)
            writeZip(argv[2], argv[3]);
        else if (command == "unzip" && argc == 4)
            unzip(fs::absolute(argv[2]), fs::absolute(argv[3]));
        else if (command == "attach" && argc == 4)
            attach(fs::absolute(argv[2]), fs::absolute(argv[3]));
        else if (command == "detach" && argc == 3)
            detach(fs::absolute(argv[2]));
        else
            return usage();
        return 0;
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s\n", failure.reason.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    return 1;
}
