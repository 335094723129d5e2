// Readers of other decoders' printed output, for tests that compare the
// program's decoding of real data with an independent reading of the same
// bytes: decode-dimms (i2c-tools) for SPD EEPROMs, Thaiphoon Burner's HTML
// report for DDR5 modules, dmidecode for SMBIOS tables.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

// decode-dimms: "Field name    value" lines of one module, first
// occurrence of each field; continuation lines are dropped. Empty when the
// tool decoded no module.
using field_map = std::map<std::string, std::string>;
field_map read_decode_dimms(const std::string &path);

// Thaiphoon Burner's report: the label/value pairs of its tables in order
// (labels repeat between the module, component and hub sections), plus the
// rows of the XMP timing table ("XMP" -> "2600 MHz | 40 | ...").
std::vector<std::pair<std::string, std::string>> read_thaiphoon(const std::string &path);

// dmidecode: one record per "Handle 0x...., DMI type N, L bytes" block.
struct dmi_record {
    uint16_t handle;
    int type;
    int length;
    field_map fields;   // "\tName: value" lines (values without trailing blanks)
};
struct dmidecode_output {
    std::vector<dmi_record> records;
    int structures = -1;   // "N structures occupying M bytes."
    std::string version;   // "SMBIOS 2.8 present." -> "2.8"
};
dmidecode_output read_dmidecode(const std::string &path);

// Numbers in text: the leading decimal number, or -1.
long leading_number(const std::string &s);
// All decimal numbers in text, in order.
std::vector<long> numbers_in(const std::string &s);
std::string trim(const std::string &s);
