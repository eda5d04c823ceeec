#pragma once

// Disk-tool answers built to exhaust a reader, and a way to have a simulated world's disk tool
// give one. Shared by the parser's tests and the end-to-end tests of the worker and the window.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace tarnwell::hostile {

inline std::string xmlPlist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body +
           "\n</plist>\n";
}

// `levels` arrays, each the only element of the one around it (200,000 of them: about 3 MB).
inline std::string nestedArrays(std::size_t levels)
{
    std::string body;
    body.reserve(levels * 15);
    for (std::size_t i = 0; i < levels; ++i) {
        body += "<array>";
    }
    for (std::size_t i = 0; i < levels; ++i) {
        body += "</array>";
    }
    return xmlPlist(body);
}

// A binary property list of the given objects, with one-byte object references and offsets as
// wide as the largest needs; the first object is the top.
inline std::string binaryPlist(const std::vector<std::string>& objects)
{
    std::string bytes = "bplist00";
    std::vector<std::size_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(bytes.size());
        bytes += object;
    }
    const std::size_t table = bytes.size();
    std::size_t width = 1;
    while (width < 8 && (table >> (8 * width)) != 0) {
        ++width;
    }
    const auto bigEndian = [&bytes](std::size_t value, std::size_t size) {
        for (std::size_t i = size; i-- > 0;) {
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    };
    for (const std::size_t offset : offsets) {
        bigEndian(offset, width);
    }
    bytes += std::string(6, '\0');
    bytes.push_back(static_cast<char>(width));  // offset width
    bytes.push_back(1);                         // reference width
    bigEndian(objects.size(), 8);
    bigEndian(0, 8);  // the top object
    bigEndian(table, 8);
    return bytes;
}

// An array object of a binary property list, referring to the given objects.
inline std::string arrayOf(std::initializer_list<int> refs)
{
    std::string object(1, static_cast<char>(0xA0 | refs.size()));
    for (const int ref : refs) {
        object.push_back(static_cast<char>(ref));
    }
    return object;
}

// An ASCII string object of a binary property list (up to 255 characters).
inline std::string textObject(const std::string& text)
{
    if (text.size() < 15) {
        return static_cast<char>(0x50 | text.size()) + text;
    }
    return std::string{static_cast<char>(0x5F), 0x10, static_cast<char>(text.size())} + text;
}

// One array referring `count` times to the same string: a leaf may be shared, but every
// reference builds a value of its own.
inline std::string sharedLeaf(std::size_t count)
{
    std::string array{static_cast<char>(0xAF), 0x12};  // the count follows as a 4-byte integer
    for (int shift = 24; shift >= 0; shift -= 8) {
        array.push_back(static_cast<char>((count >> shift) & 0xFF));
    }
    array += std::string(count, '\x01');
    return binaryPlist({array, textObject("disk4")});
}

// Each array refers to the next one twice: 242 bytes for 50 levels, which a reader that expands
// every reference turns into 2^50 values.
inline std::string sharedTwicePerLevel(int levels)
{
    std::vector<std::string> objects;
    for (int i = 0; i < levels; ++i) {
        objects.push_back(arrayOf({i + 1, i + 1}));
    }
    objects.push_back(arrayOf({}));
    return binaryPlist(objects);
}

// Makes every run of the world's disk tool print `answer` and exit 0.
inline void diskToolAnswers(const std::filesystem::path& world, const std::string& answer)
{
    const std::filesystem::path file = world / "hostile-answer";
    std::ofstream(file, std::ios::binary) << answer;
    const std::filesystem::path launcher = world / "usr/sbin/diskutil";
    // Written the way a world writes its launchers (a quoted program, then its arguments), so a
    // root process still trusts the world.
    std::ofstream(launcher, std::ios::trunc)
        << "#!/bin/sh\nexec '/bin/cat' '" << file.string() << "'\n";
    ::chmod(launcher.c_str(), 0755);
}

}  // namespace tarnwell::hostile
