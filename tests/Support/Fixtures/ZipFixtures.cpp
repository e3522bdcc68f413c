/*
 * Writes zip fixtures through libarchive and can then patch a finished one byte by byte. Names,
 * modes and link targets are passed on as the test gives them. setZipEntryType needs an archive
 * already on disk, such as one writeZip has closed. A failed ASSERT leaves only the helper, so the
 * calling test runs on unless it checks for fatal failures.
 */
#include "Support/Fixtures/ZipFixtures.hpp"

#include "Support/Files.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cstring>
#include <gtest/gtest.h>

namespace velnor {

void writeZip(const std::filesystem::path& archive, const std::vector<ZipEntry>& entries) {
    struct archive* zip = archive_write_new();
    archive_write_set_format_zip(zip);
    ASSERT_EQ(archive_write_open_filename(zip, archive.c_str()), ARCHIVE_OK) << archive_error_string(zip);
    for (const ZipEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
        case ZipEntry::Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case ZipEntry::Kind::folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ZipEntry::Kind::link:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        }
        // Not fatal, so the entries after a refused one are still tried and reported.
        EXPECT_EQ(archive_write_header(zip, entry), ARCHIVE_OK)
            << e.name << ": " << archive_error_string(zip);
        if (e.kind == ZipEntry::Kind::file && !e.content.empty())
            archive_write_data(zip, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    EXPECT_EQ(archive_write_close(zip), ARCHIVE_OK);
    archive_write_free(zip);
}

void setZipEntryType(const std::filesystem::path& archive, const std::string& name, mode_t type) {
    std::string bytes = readFile(archive);
    // Marks a central directory record. Counted from it, the name's length is at 28, the external
    // attributes' high half at 40 and the name at 46, all little-endian. Local file headers have
    // another signature and are left alone.
    const std::string signature("PK\x01\x02", 4);
    bool found = false;
    for (auto at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
        const auto nameLength =
            static_cast<unsigned char>(bytes[at + 28]) | static_cast<unsigned char>(bytes[at + 29]) << 8;
        if (bytes.compare(at + 46, nameLength, name) != 0)
            continue;
        // The high half of the external attributes holds the Unix mode.
        const unsigned mode =
            (static_cast<unsigned char>(bytes[at + 40]) | static_cast<unsigned char>(bytes[at + 41]) << 8);
        // Keeps the permission bits and swaps the type: 0100644 with a character device's 0020000
        // gives 0020644, stored as the bytes A4 21.
        const unsigned changed = (mode & 07777) | type;
        bytes[at + 40] = static_cast<char>(changed & 0xff);
        bytes[at + 41] = static_cast<char>(changed >> 8);
        found = true;
    }
    ASSERT_TRUE(found) << name;
    // The bytes were changed in place, so the length and every offset recorded in the zip still
    // hold.
    atomicReplace(archive, bytes, 0644);
}

} // namespace velnor
