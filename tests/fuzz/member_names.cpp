// Fuzz target: archive member names, from the bytes stored in a ZIP archive to the page
// list and the pages read by name.
//
// The input is one member per line: "u" then the name stored with the UTF-8 flag, "c" then
// a name in code page 437 (no flag), or "x" then a code page 437 name, a tab and the UTF-8
// name of an Info-ZIP Unicode Path field. The target writes that archive (members stored,
// each holding its own number) and opens it as a book.
//
// Properties: normalize_member_name only turns backslashes into "/"; an archive that opens
// lists one name per member, each valid UTF-8 and normalised; the page list is its image
// members in byte order; each page reads as the last member of that name.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "core/text.h"
#include "fixtures.h"
#include "fuzz/fuzz_support.h"
#include "library/books.h"
#include "library/readers.h"

namespace {

using namespace pagora;

constexpr std::size_t kMaxMembers = 32;
constexpr std::uint16_t kUtf8Flag = 0x0800;

struct Member {
    std::string raw;       // the name's stored bytes
    std::uint16_t flags = 0;
    std::string extra;     // extra field bytes
    std::string data;
};

void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}
std::uint32_t crc(std::string_view s) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::vector<Member> members_of(std::string_view input) {
    std::vector<Member> out;
    std::size_t pos = 0;
    while (pos <= input.size() && out.size() < kMaxMembers) {
        std::size_t end = input.find('\n', pos);
        if (end == std::string_view::npos) end = input.size();
        std::string_view line = input.substr(pos, end - pos);
        pos = end + 1;
        Member m;
        const char kind = line.empty() ? 'c' : line.front();
        if (!line.empty()) line.remove_prefix(1);
        if (kind == 'x' && line.find('\t') != std::string_view::npos) {
            const std::size_t tab = line.find('\t');
            m.raw = std::string(line.substr(0, tab));
            const std::string_view unicode = line.substr(tab + 1);
            put16(m.extra, 0x7075);
            put16(m.extra, static_cast<std::uint32_t>(5 + unicode.size()));
            m.extra.push_back(1);
            put32(m.extra, crc(m.raw));
            m.extra.append(unicode);
        } else {
            m.raw = std::string(line);
            if (kind == 'u') m.flags = kUtf8Flag;
        }
        m.data = "member " + std::to_string(out.size());
        out.push_back(std::move(m));
    }
    return out;
}

// A ZIP archive of stored members.
std::string zip_of(const std::vector<Member>& members) {
    std::string out, central;
    for (const Member& m : members) {
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, m.flags);
        put16(out, 0);  // stored
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc(m.data));
        put32(out, static_cast<std::uint32_t>(m.data.size()));
        put32(out, static_cast<std::uint32_t>(m.data.size()));
        put16(out, static_cast<std::uint32_t>(m.raw.size()));
        put16(out, 0);
        out += m.raw;
        out += m.data;

        put32(central, 0x02014b50);
        put16(central, 20);
        put16(central, 20);
        put16(central, m.flags);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc(m.data));
        put32(central, static_cast<std::uint32_t>(m.data.size()));
        put32(central, static_cast<std::uint32_t>(m.data.size()));
        put16(central, static_cast<std::uint32_t>(m.raw.size()));
        put16(central, static_cast<std::uint32_t>(m.extra.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central += m.raw;
        central += m.extra;
    }
    const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(members.size()));
    put16(out, static_cast<std::uint32_t>(members.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

void check_normalize(std::string_view raw) {
    const std::string name = normalize_member_name(raw);
    FUZZ_CHECK(name.size() == raw.size(), name);
    for (std::size_t i = 0; i < raw.size(); ++i)
        FUZZ_CHECK(name[i] == (raw[i] == '\\' ? '/' : raw[i]), name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static testing::TempDir& folder = *new testing::TempDir;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<Member> members = members_of(input);
    for (const Member& m : members) check_normalize(m.raw);

    const fs::path book = folder / "book.cbz";
    std::ofstream(book, std::ios::binary | std::ios::trunc) << zip_of(members);

    std::unique_ptr<Archive> archive;
    try {
        archive = open_archive(book);
    } catch (const BookError&) {
        return 0;  // an archive the ZIP library refuses (say, a flagged name that is not UTF-8)
    }
    const std::vector<std::string>& names = archive->names();
    FUZZ_CHECK(names.size() == members.size());
    std::map<std::string, std::size_t> last;  // name -> the last member of that name
    for (std::size_t i = 0; i < names.size(); ++i) {
        FUZZ_CHECK(is_valid_utf8(names[i]), names[i]);
        FUZZ_CHECK(names[i].find('\\') == std::string::npos, names[i]);
        last[names[i]] = i;
    }

    const PageList pages = get_page_list(book);
    std::vector<std::string> expected;
    for (const std::string& n : names)
        if (!n.empty() && n.back() != '/' && suffix_in(n, IMAGE_EXT)) expected.push_back(n);
    std::sort(expected.begin(), expected.end());
    FUZZ_CHECK(pages == expected);
    for (const std::string& page : pages) {
        FUZZ_CHECK(archive->read(page) == members[last.at(page)].data, page);
        FUZZ_CHECK(read_raw_image(book, page) == members[last.at(page)].data, page);
    }
    return 0;
}
