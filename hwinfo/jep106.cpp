// JEP106 manufacturer identification codes (JEDEC JEP106, banks 1 to 18):
// a selection of the standard's list, with the names as it spells them.
// Codes are in the form of spd_record.mfg_code: the number of continuation
// codes (the bank number minus one) in bits 12..8 and the identification
// code without its parity bit in bits 6..0.
#include "hwinfo/spd.h"

// Turns a manufacturer code into a name by searching two parallel tables, both generated from the
// one list below. Each X entry pairs a code with its name, and the list is expanded once for the
// codes and once for the text, so entry i of one table belongs to entry i of the other. The lookup
// walks both in step until the code matches. An entry is added or removed here alone; the tables
// and the count follow at the next build. As an example of the code form, 0x044D means four
// continuation codes, so bank 5, and identification code 0x4D.
#define JEP106_LIST(X) \
    X(0x0001, "AMD") \
    X(0x0002, "AMI") \
    X(0x0003, "Fairchild") \
    X(0x0004, "Fujitsu") \
    X(0x0005, "GTE") \
    X(0x0006, "Harris") \
    X(0x0007, "Hitachi") \
    X(0x0008, "Inmos") \
    X(0x0009, "Intel") \
    X(0x000A, "I.T.T.") \
    X(0x000B, "Intersil") \
    X(0x000C, "Monolithic Memories") \
    X(0x000D, "Mostek") \
    X(0x000E, "Freescale (Motorola)") \
    X(0x000F, "National") \
    X(0x0010, "NEC") \
    X(0x0011, "RCA") \
    X(0x0012, "Raytheon") \
    X(0x0013, "Conexant (Rockwell)") \
    X(0x0014, "Seeq") \
    X(0x0015, "NXP (Philips)") \
    X(0x0016, "Synertek") \
    X(0x0017, "Texas Instruments") \
    X(0x0018, "Kioxia Corporation") \
    X(0x0019, "Xicor") \
    X(0x001A, "Zilog") \
    X(0x001B, "Eurotechnique") \
    X(0x001C, "Mitsubishi") \
    X(0x001D, "Lucent (AT&T)") \
    X(0x001E, "Exel") \
    X(0x001F, "Atmel") \
    X(0x0020, "STMicroelectronics") \
    X(0x0021, "Lattice Semi.") \
    X(0x0022, "NCR") \
    X(0x0023, "Wafer Scale Integration") \
    X(0x0024, "IBM") \
    X(0x0025, "Tristar") \
    X(0x0026, "Visic") \
    X(0x0027, "Intl. CMOS Technology") \
    X(0x0028, "SSSI") \
    X(0x0029, "Microchip Technology") \
    X(0x002A, "Ricoh Ltd") \
    X(0x002B, "VLSI") \
    X(0x002C, "Micron Technology") \
    X(0x002D, "SK Hynix") \
    X(0x002E, "OKI Semiconductor") \
    X(0x002F, "ACTEL") \
    X(0x0030, "Sharp") \
    X(0x0031, "Catalyst") \
    X(0x0032, "Panasonic") \
    X(0x0033, "IDT") \
    X(0x0034, "Cypress") \
    X(0x0035, "DEC") \
    X(0x0036, "LSI Logic") \
    X(0x0037, "Zarlink (Plessey)") \
    X(0x0038, "UTMC") \
    X(0x0039, "Thinking Machine") \
    X(0x003A, "Thomson CSF") \
    X(0x003B, "Integrated CMOS (Vertex)") \
    X(0x003C, "Honeywell") \
    X(0x003D, "Tektronix") \
    X(0x003E, "Oracle Corporation") \
    X(0x003F, "Silicon Storage Technology") \
    X(0x0040, "ProMos/Mosel Vitelic") \
    X(0x0041, "Infineon (Siemens)") \
    X(0x0042, "Macronix") \
    X(0x0043, "Xerox") \
    X(0x0044, "Plus Logic") \
    X(0x0045, "Western Digital Technologies (SanDisk)") \
    X(0x0046, "Elan Circuit Tech.") \
    X(0x0047, "European Silicon Str.") \
    X(0x0048, "Apple Computer") \
    X(0x0049, "Xilinx") \
    X(0x004A, "Compaq") \
    X(0x004B, "Protocol Engines") \
    X(0x004C, "SCI") \
    X(0x004D, "Seiko Instruments") \
    X(0x004E, "Samsung") \
    X(0x004F, "I3 Design System") \
    X(0x0050, "Klic") \
    X(0x0051, "Crosspoint Solutions") \
    X(0x0052, "Alliance Semiconductor") \
    X(0x0053, "Tandem") \
    X(0x0054, "Hewlett-Packard") \
    X(0x0055, "Integrated Silicon Solutions") \
    X(0x0056, "Brooktree") \
    X(0x0057, "New Media") \
    X(0x0058, "MHS Electronic") \
    X(0x0059, "Performance Semi.") \
    X(0x005A, "Winbond Electronic") \
    X(0x005B, "Kawasaki Steel") \
    X(0x005C, "Bright Micro") \
    X(0x005D, "TECMAR") \
    X(0x005E, "Exar") \
    X(0x005F, "PCMCIA") \
    X(0x0060, "LG Semi (Goldstar)") \
    X(0x0061, "Northern Telecom") \
    X(0x0062, "Sanyo") \
    X(0x0063, "Array Microsystems") \
    X(0x0064, "Crystal Semiconductor") \
    X(0x0065, "Analog Devices") \
    X(0x0066, "PMC-Sierra") \
    X(0x0067, "Asparix") \
    X(0x0068, "Convex Computer") \
    X(0x0069, "Quality Semiconductor") \
    X(0x006A, "Nimbus Technology") \
    X(0x006B, "Transwitch") \
    X(0x006C, "Micronas (ITT Intermetall)") \
    X(0x006D, "Cannon") \
    X(0x006E, "Altera") \
    X(0x006F, "NEXCOM") \
    X(0x0070, "Qualcomm") \
    X(0x0071, "Sony") \
    X(0x0072, "Cray Research") \
    X(0x0073, "AMS (Austria Micro)") \
    X(0x0074, "Vitesse") \
    X(0x0075, "Aster Electronics") \
    X(0x0076, "Bay Networks (Synoptic)") \
    X(0x0077, "Zentrum/ZMD") \
    X(0x0078, "TRW") \
    X(0x0079, "Thesys") \
    X(0x007A, "Solbourne Computer") \
    X(0x007B, "Allied-Signal") \
    X(0x007C, "Dialog Semiconductor") \
    X(0x007D, "Media Vision") \
    X(0x007E, "Numonyx Corporation") \
    X(0x0101, "Cirrus Logic") \
    X(0x0102, "National Instruments") \
    X(0x0103, "ILC Data Device") \
    X(0x0104, "Alcatel Mietec") \
    X(0x0105, "Micro Linear") \
    X(0x0106, "Univ. of NC") \
    X(0x0107, "JTAG Technologies") \
    X(0x0108, "BAE Systems (Loral)") \
    X(0x0109, "Nchip") \
    X(0x010A, "Galileo Tech") \
    X(0x010B, "Bestlink Systems") \
    X(0x010C, "Graychip") \
    X(0x010D, "GENNUM") \
    X(0x010E, "VideoLogic") \
    X(0x010F, "Robert Bosch") \
    X(0x0110, "Chip Express") \
    X(0x0111, "DATARAM") \
    X(0x0112, "United Microelectronics Corp") \
    X(0x0113, "TCSI") \
    X(0x0114, "Smart Modular") \
    X(0x0115, "Hughes Aircraft") \
    X(0x0116, "Lanstar Semiconductor") \
    X(0x0117, "Qlogic") \
    X(0x0118, "Kingston") \
    X(0x0119, "Music Semi") \
    X(0x011A, "Ericsson Components") \
    X(0x011B, "SpaSE") \
    X(0x011C, "Eon Silicon Devices") \
    X(0x011E, "DoD") \
    X(0x011F, "Integ. Memories Tech.") \
    X(0x0120, "Corollary Inc") \
    X(0x0121, "Dallas Semiconductor") \
    X(0x0122, "Omnivision") \
    X(0x0123, "EIV (Switzerland)") \
    X(0x0124, "Novatel Wireless") \
    X(0x0125, "Zarlink (Mitel)") \
    X(0x0126, "Clearpoint") \
    X(0x0127, "Cabletron") \
    X(0x0128, "STEC (Silicon Tech)") \
    X(0x0129, "Vanguard") \
    X(0x012A, "Hagiwara Sys-Com") \
    X(0x012B, "Vantis") \
    X(0x012C, "Celestica") \
    X(0x012D, "Century") \
    X(0x012E, "Hal Computers") \
    X(0x012F, "Rohm Company Ltd") \
    X(0x0130, "Juniper Networks") \
    X(0x0131, "Libit Signal Processing") \
    X(0x0132, "Mushkin Enhanced Memory") \
    X(0x0133, "Tundra Semiconductor") \
    X(0x0134, "Adaptec Inc") \
    X(0x0135, "LightSpeed Semi.") \
    X(0x0136, "ZSP Corp") \
    X(0x0137, "AMIC Technology") \
    X(0x0138, "Adobe Systems") \
    X(0x0139, "Dynachip") \
    X(0x013A, "PNY Technologies") \
    X(0x013B, "Newport Digital") \
    X(0x013C, "MMC Networks") \
    X(0x013D, "T Square") \
    X(0x013E, "Seiko Epson") \
    X(0x013F, "Broadcom") \
    X(0x0140, "Viking Components") \
    X(0x0141, "V3 Semiconductor") \
    X(0x0142, "Flextronics (Orbit Semiconductor)") \
    X(0x0143, "Suwa Electronics") \
    X(0x0144, "Transmeta") \
    X(0x0145, "Micron CMS") \
    X(0x0146, "American Computer & Digital Components") \
    X(0x0147, "Enhance 3000 Inc") \
    X(0x0148, "Tower Semiconductor") \
    X(0x0149, "CPU Design") \
    X(0x014A, "Price Point") \
    X(0x014B, "Maxim Integrated Product") \
    X(0x014C, "Tellabs") \
    X(0x014D, "Centaur Technology") \
    X(0x014E, "Unigen Corporation") \
    X(0x014F, "Transcend Information") \
    X(0x0150, "Memory Card Technology") \
    X(0x0151, "CKD Corporation Ltd") \
    X(0x0152, "Capital Instruments Inc") \
    X(0x0153, "Aica Kogyo Ltd") \
    X(0x0154, "Linvex Technology") \
    X(0x0155, "MSC Vertriebs GmbH") \
    X(0x0156, "AKM Company Ltd") \
    X(0x0157, "Dynamem Inc") \
    X(0x0158, "NERA ASA") \
    X(0x0159, "GSI Technology") \
    X(0x015A, "Dane-Elec (C Memory)") \
    X(0x015B, "Acorn Computers") \
    X(0x015C, "Lara Technology") \
    X(0x015D, "Oak Technology Inc") \
    X(0x015E, "Itec Memory") \
    X(0x015F, "Tanisys Technology") \
    X(0x0160, "Truevision") \
    X(0x0161, "Wintec Industries") \
    X(0x0162, "Super PC Memory") \
    X(0x0163, "MGV Memory") \
    X(0x0164, "Galvantech") \
    X(0x0165, "Gadzoox Networks") \
    X(0x0166, "Multi Dimensional Cons.") \
    X(0x0167, "GateField") \
    X(0x0168, "Integrated Memory System") \
    X(0x0169, "Triscend") \
    X(0x016A, "XaQti") \
    X(0x016B, "Goldenram") \
    X(0x016C, "Clear Logic") \
    X(0x016D, "Cimaron Communications") \
    X(0x016E, "Nippon Steel Semi. Corp") \
    X(0x016F, "Advantage Memory") \
    X(0x0170, "AMCC") \
    X(0x0171, "LeCroy") \
    X(0x0172, "Yamaha Corporation") \
    X(0x0173, "Digital Microwave") \
    X(0x0174, "NetLogic Microsystems") \
    X(0x0175, "MIMOS Semiconductor") \
    X(0x0176, "Advanced Fibre") \
    X(0x0177, "BF Goodrich Data.") \
    X(0x0178, "Epigram") \
    X(0x0179, "Acbel Polytech Inc") \
    X(0x017A, "Apacer Technology") \
    X(0x017B, "Admor Memory") \
    X(0x017C, "FOXCONN") \
    X(0x017D, "Quadratics Superconductor") \
    X(0x017E, "3COM") \
    X(0x020A, "Cisco Systems Inc") \
    X(0x021E, "Corsair") \
    X(0x0235, "SpecTek Incorporated") \
    X(0x0248, "Agilent Technologies") \
    X(0x024B, "HanBit Electronics") \
    X(0x0267, "AVED Memory") \
    X(0x027E, "Elpida") \
    X(0x0303, "Buffalo (Formerly Melco)") \
    X(0x030B, "Nanya Technology") \
    X(0x030F, "ATI Technologies") \
    X(0x0316, "Netlist") \
    X(0x0319, "Centon Electronics") \
    X(0x0325, "Kingmax Semiconductor") \
    X(0x0358, "takeMS - Ultron AG") \
    X(0x035A, "Swissbit") \
    X(0x0369, "Marvell Semiconductors") \
    X(0x036B, "NVIDIA") \
    X(0x0378, "SimpleTech") \
    X(0x0423, "Renesas Electronics") \
    X(0x0426, "MediaTek") \
    X(0x0430, "OCZ") \
    X(0x0433, "Inphi Corporation") \
    X(0x043B, "ARM Ltd") \
    X(0x0443, "Ramaxel Technology") \
    X(0x044B, "A-DATA Technology") \
    X(0x044D, "G Skill Intl") \
    X(0x0455, "Microsoft") \
    X(0x046F, "Team Group Inc") \
    X(0x0471, "Toshiba Corporation") \
    X(0x0502, "Patriot Memory (PDP Systems)") \
    X(0x051B, "Crucial Technology") \
    X(0x0551, "Qimonda") \
    X(0x0557, "AENEON") \
    X(0x0567, "Spansion") \
    X(0x0568, "Taiwan Semiconductor Mfg") \
    X(0x0577, "Avant Technology") \
    X(0x0A3A, "Foxline") \
    X(0xFFFF, "Unknown")

// Keeps the code and drops the name. The comma left after the last entry is allowed in a brace
// initializer, so the list needs no special last element. A code above 0xFFFF would not compile,
// because braces reject a constant that does not fit uint16_t.
#define JEP106_CODE(code, name) code,
// Keeps the name and adds an explicit terminator, since joining adjacent string literals would
// otherwise run the names together. The terminator has to stay a literal of its own: escapes are
// converted before literals are joined, so the 0 cannot merge with a following name that starts
// with a digit. Written inside one literal, a terminator followed by "3COM" would be read as the
// octal escape \03.
#define JEP106_NAME(code, name) name "\0"

// The names are stored back to back, so the table needs no pointers (and
// no relocation records in the image).
const uint16_t jep106_codes[] = {JEP106_LIST(JEP106_CODE)};
// Begins as AMD, zero, AMI, zero, Fairchild, zero. The compiler adds one more zero after the last
// entry's own, so a search that passes every name ends on that byte, still inside the array. A
// name must not contain a zero byte itself, or every later name would be paired with the wrong
// code.
const char jep106_names[] = JEP106_LIST(JEP106_NAME);
// Taken from the code table, so the loop bound follows the list. The size of the name table could
// not serve here, as it counts characters and the names differ in length.
constexpr int JEP106_COUNT = sizeof jep106_codes / sizeof jep106_codes[0];

// Expects the parity bit already removed: Samsung is listed as 0x004E, and the raw byte 0xCE,
// which has the parity bit set, would find nothing. The result points into the constant name
// table, so it stays valid for the whole run and must not be freed or changed. The search is
// linear, and its cost grows with the length of the names passed over as well as with their
// number.
const char *get_jep106_name(uint16_t code)
{
    // Moves through the text as i moves through the codes. For 0x0003 it starts at offset 0 (AMD),
    // goes to 4 (AMI) and then to 8 (Fairchild), where the code matches.
    const char *name = jep106_names;
    // At the top of each pass, name points to the first character of the name that belongs to
    // jep106_codes[i]. Nothing here relies on the codes being sorted, so the list may be in
    // another order.
    for (int i = 0; i < JEP106_COUNT; i++) {
        // The first match wins, so a second entry with the same code would never be reached. The
        // text returned ends at its own terminator, although other names follow it in memory.
        // 0xFFFF is an ordinary entry and gives "Unknown"; it lies outside the bank and code bits,
        // so it cannot clash with a manufacturer.
        if (jep106_codes[i] == code) return name;
        while (*name != '\0') name++;
        // Steps over the terminator to the next name. Without it the scan above would stop at the
        // same zero on every later pass, and all later codes would return an empty string.
        name++;
    }
    // A code that is not listed, such as 0x0000 or 0x011D, gives null and not the "Unknown" text,
    // so a caller has to test the result before using it as a string.
    return nullptr;
}
