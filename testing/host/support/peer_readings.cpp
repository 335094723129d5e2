#include "peer_readings.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

static std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string trim(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && isspace((unsigned char)s[a])) a++;
    while (b > a && isspace((unsigned char)s[b - 1])) b--;
    return s.substr(a, b - a);
}

long leading_number(const std::string &s)
{
    size_t i = 0;
    while (i < s.size() && !isdigit((unsigned char)s[i])) {
        if (!isspace((unsigned char)s[i])) return -1;
        i++;
    }
    if (i == s.size()) return -1;
    return strtol(s.c_str() + i, nullptr, 10);
}

std::vector<long> numbers_in(const std::string &s)
{
    std::vector<long> v;
    for (size_t i = 0; i < s.size();) {
        if (isdigit((unsigned char)s[i])) {
            char *end;
            v.push_back(strtol(s.c_str() + i, &end, 10));
            i = (size_t)(end - s.c_str());
        } else {
            i++;
        }
    }
    return v;
}

field_map read_decode_dimms(const std::string &path)
{
    field_map m;
    std::istringstream in(slurp(path));
    std::string line;
    bool in_module = false;
    while (std::getline(in, line)) {
        if (line.rfind("---===", 0) == 0) {
            in_module = true;
            continue;
        }
        if (!in_module || line.empty() || isspace((unsigned char)line[0])) continue;
        // The name ends at the first run of two blanks; the value follows.
        size_t gap = line.find("  ");
        if (gap == std::string::npos) continue;
        std::string key = line.substr(0, gap);
        std::string value = trim(line.substr(gap));
        if (!m.count(key)) m[key] = value;
    }
    return m;
}

static std::string strip_tags(const std::string &html)
{
    std::string out;
    bool tag = false;
    for (char c : html) {
        if (c == '<') tag = true;
        else if (c == '>') tag = false, out += '\x01';
        else if (!tag) out += c;
    }
    return out;
}

static std::string unescape(std::string s)
{
    const std::pair<const char *, const char *> ents[] = {{"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"},
                                                          {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
    for (auto &e : ents) {
        for (size_t p; (p = s.find(e.first)) != std::string::npos;) s.replace(p, strlen(e.first), e.second);
    }
    return s;
}

std::vector<std::pair<std::string, std::string>> read_thaiphoon(const std::string &path)
{
    // The report's tables hold one label cell and one value cell per row;
    // tags become separators, and the non-empty pieces pair up.
    std::string text = unescape(strip_tags(slurp(path)));
    std::vector<std::string> cells;
    std::string cur;
    for (char c : text) {
        if (c == '\x01' || c == '\n' || c == '\r') {
            std::string t = trim(cur);
            if (!t.empty()) cells.push_back(t);
            cur.clear();
        } else {
            cur += c;
        }
    }
    std::vector<std::pair<std::string, std::string>> out;
    static const char *const labels[] = {"Manufacturer", "Part Number", "Serial Number", "Speed Grade", "Capacity",
                                         "Organization", "Manufacturing Date", "Minimum Timing Delays",
                                         "Performance XMP", "Architecture"};
    for (size_t i = 0; i + 1 < cells.size(); i++) {
        for (const char *l : labels) {
            if (cells[i] == l) {
                out.push_back({cells[i], cells[i + 1]});
                break;
            }
        }
    }
    return out;
}

dmidecode_output read_dmidecode(const std::string &path)
{
    dmidecode_output out;
    std::istringstream in(slurp(path));
    std::string line;
    dmi_record *cur = nullptr;
    while (std::getline(in, line)) {
        unsigned handle;
        int type, length;
        if (sscanf(line.c_str(), "Handle 0x%x, DMI type %d, %d bytes", &handle, &type, &length) == 3) {
            out.records.push_back({(uint16_t)handle, type, length, {}});
            cur = &out.records.back();
            continue;
        }
        int n, bytes;
        if (sscanf(line.c_str(), "%d structures occupying %d bytes.", &n, &bytes) == 2) out.structures = n;
        if (line.rfind("SMBIOS ", 0) == 0 && line.find(" present.") != std::string::npos)
            out.version = line.substr(7, line.find(" present.") - 7);
        if (cur == nullptr || line.size() < 2 || line[0] != '\t' || line[1] == '\t') continue;
        size_t colon = line.find(": ");
        if (colon == std::string::npos) {
            // "Name:" with nothing after it (an empty string).
            if (line.back() == ':') cur->fields[line.substr(1, line.size() - 2)] = "";
            continue;
        }
        std::string value = line.substr(colon + 2);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        cur->fields[line.substr(1, colon - 1)] = value;
    }
    return out;
}
