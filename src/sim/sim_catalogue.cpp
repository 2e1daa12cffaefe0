// The models the drive can be: every identity the maker shipped, with the loader each one
// runs for a download.
#include <cctype>

#include "sim_drive.h"

namespace sim {

namespace {

// The loader texts have the same 24 characters as the identities in the table, an 8-character
// vendor field and 16 for the product, padding included. A constant exists where rows can share a
// loader; the three CD-RW rows spell theirs out in place. A changed text must keep its width.
constexpr const char* L_LM310 = "VANTOREX LM-310 DOWNLOAD";
constexpr const char* L_BN41K4 = "VANTOREX BN41K4 DOWNLOAD";
constexpr const char* L_WJ42K1 = "VANTOREX WJ42K1 DOWNLOAD";
constexpr const char* L_LM340 = "VANTOREX LM-340 DOWNLOAD";
// Used with two revisions: LM-430, LM-4300 and LM-470 pair it with "1.10", the other rows with
// "1.00". The text alone therefore does not tell these loaders apart.
constexpr const char* L_BN42K4 = "VANTOREX BN42K4 DOWNLOAD";
constexpr const char* L_BN44K2 = "VANTOREX BN44K2 DOWNLOAD";
constexpr const char* L_QV6210 = "VANTOREX QV6210 DOWNLOAD";
constexpr const char* L_QV6220 = "VANTOREX QV6220 DOWNLOAD";
// The loader's name is not the model's: QV-6220R, QV-6420 and QV-6510 run this one too.
constexpr const char* L_QV6410 = "VANTOREX QV6410 DOWNLOAD";
constexpr const char* L_FH43K3 = "VANTOREX FH43K3 DOWNLOAD";
constexpr const char* L_FH44K0 = "VANTOREX FH44K0 DOWNLOAD";
constexpr const char* L_FH44K2 = "VANTOREX FH44K2 DOWNLOAD";

// Flash times in milliseconds by drive class, so a CD-RW row takes 12 seconds, twice as long as a
// CD-ROM row.
constexpr uint32_t CD_MS = 6000, DVD_MS = 8000, RW_MS = 12000;

// name, code, identity, loader, revision, separate write, family 8, SOFT ID, flash time
const std::vector<Model> kModels = {
    {"LM-310", 0x08, "VANTOREXCD-ROM LM-310   ", L_LM310, "1.00", false, true, false, CD_MS},
    {"LM-3100", 0x09, "VANTOREXCD-ROM LM-3100  ", L_LM310, "1.00", false, true, false, CD_MS},
    {"LM-310J", 0x08, "VANTOREXCD-ROM LM-310J  ", L_LM310, "1.00", false, true, false, CD_MS},
    {"LM-320", 0x0B, "VANTOREXCD-ROM LM-320   ", L_BN41K4, "1.00", false, false, false, CD_MS},
    {"LM-330", 0x0D, "VANTOREXCD-ROM LM-330   ", L_BN41K4, "1.00", false, false, false, CD_MS},
    // Shipped, but no host table gives it a family: a drive the tool does not support.
    {"LM-3300", 0x0D, "VANTOREXCD-ROM LM-3300  ", L_BN41K4, "1.00", false, false, false, CD_MS},
    {"LM-340", 0x10, "VANTOREXCD-ROM LM-340   ", L_LM340, "1.00", false, false, false, CD_MS},
    {"LM-350", 0x12, "VANTOREXCD-ROM LM-350   ", L_BN42K4, "1.00", false, false, false, CD_MS},
    {"LM-360", 0x16, "VANTOREXCD-ROM LM-360   ", L_BN42K4, "1.00", false, false, false, CD_MS},
    {"LM-370", 0x15, "VANTOREXCD-ROM LM-370   ", L_BN42K4, "1.00", false, false, false, CD_MS},
    {"LM-380", 0x19, "VANTOREXCD-ROM LM-380   ", L_BN44K2, "1.00", false, false, true, CD_MS},
    {"LM-410", 0x0C, "VANTOREXCD-ROM LM-410   ", L_WJ42K1, "1.00", false, false, false, CD_MS},
    {"LM-420", 0x0F, "VANTOREXCD-ROM LM-420   ", L_WJ42K1, "1.00", false, false, false, CD_MS},
    {"LM-430", 0x11, "VANTOREXCD-ROM LM-430   ", L_BN42K4, "1.10", false, false, false, CD_MS},
    {"LM-4300", 0x14, "VANTOREXCD-ROM LM-4300  ", L_BN42K4, "1.10", false, false, false, CD_MS},
    {"LM-470", 0x13, "VANTOREXCD-ROM LM-470   ", L_BN42K4, "1.10", false, false, false, CD_MS},
    {"LM-440", 0x17, "VANTOREXCD-ROM LM-440   ", L_BN42K4, "1.00", false, false, false, CD_MS},
    {"LM-4400", 0x18, "VANTOREXCD-ROM LM-4400  ", L_BN42K4, "1.00", false, false, false, CD_MS},
    {"LM-450", 0x1A, "VANTOREXCD-ROM LM-450   ", L_BN44K2, "1.00", false, false, true, CD_MS},
    {"QV-6210", 0x80, "VANTOREXDVD-ROM QV-6210G", L_QV6210, "1.00", false, false, false, DVD_MS},
    {"QV-6220", 0x81, "VANTOREXDVD-ROM QV-6220 ", L_QV6220, "1.00", false, false, false, DVD_MS},
    {"OPT7100K", 0x81, "HALCYRONOPT7100K        ", L_QV6220, "1.00", false, false, false, DVD_MS},
    {"QV-6220R", 0x88, "VANTOREXDVD-ROM QV-6220R", L_QV6410, "1.00", false, false, false, DVD_MS},
    {"QV-6220S", 0x8A, "VANTOREXDVD-ROM QV-6220S", L_FH44K0, "1.00", false, false, false, DVD_MS},
    {"QV-6230", 0x85, "VANTOREXDVD-ROM QV-6230 ", L_FH43K3, "1.00", false, false, false, DVD_MS},
    {"OPT7200K", 0x85, "HALCYRONOPT7200K        ", L_FH43K3, "1.00", false, false, false, DVD_MS},
    {"QV-6240", 0x8B, "VANTOREXDVD-ROM QV-6240 ", L_FH44K2, "1.00", false, false, false, DVD_MS},
    {"OPT7300K", 0x8B, "HALCYRON DVDROM OPT7300K", L_FH44K2, "1.00", false, false, false, DVD_MS},
    {"QV-6250", 0x8C, "VANTOREXDVD-ROM QV-6250 ", L_FH44K0, "1.00", false, false, false, DVD_MS},
    {"QV-6410", 0x82, "VANTOREXDVD-ROM QV-6410 ", L_QV6410, "1.00", false, false, false, DVD_MS},
    {"QV-6420", 0x84, "VANTOREXDVD-ROM QV-6420 ", L_QV6410, "1.00", false, false, false, DVD_MS},
    {"QV-6430", 0x87, "VANTOREXDVD-ROM QV-6430 ", L_FH43K3, "1.00", false, false, false, DVD_MS},
    {"QV-6440", 0x89, "VANTOREXDVD-ROM QV-6440 ", L_FH43K3, "1.00", false, false, false, DVD_MS},
    {"QV-6510", 0x83, "VANTOREXDVD-ROM QV-6510 ", L_QV6410, "1.00", false, false, false, DVD_MS},
    {"QV-6520", 0x86, "VANTOREXDVD-ROM QV-6520 ", L_FH43K3, "1.00", false, false, false, DVD_MS},
    {"QV-6530", 0x8D, "VANTOREXDVD-ROM QV-6530 ", L_FH44K2, "1.00", false, false, true, DVD_MS},
    // Same drive running the 0x8E firmware: it keeps its SOFT ID byte high in the ROM.
    {"QV-6530QON", 0x8E, "VANTOREXDVD-ROM QV-6530 ", L_FH44K2, "1.00", false, false, true, DVD_MS},
    {"HT-7810", 0x40, "VANTOREXCD-RW   HT-7810 ", "VANTOREXCD-RW   HT-7810N", "1.00", false, false,
     false, RW_MS},
    {"HT-7830", 0x41, "VANTOREXCD-RW  HT-7820  ", "VANTOREXCD-RW  HT-7830N ", "1.00", true, false,
     false, RW_MS},
    {"HT-7840", 0x42, "VANTOREXCD-RW  HT-7840  ", "VANTOREXCD-RW  HT-7840N ", "1.00", true, false,
     false, RW_MS},
};

}  // namespace

// Hands out the table itself, not a copy, in row order. The vector is built during static
// initialization, so another file's static initializer must not rely on it being filled.
const std::vector<Model>& catalogue() { return kModels; }

// Looks a model up by its name column, ignoring case. Codes and identities would not do as keys:
// 0x81 belongs to both QV-6220 and OPT7100K, and QV-6530 and QV-6530QON share one identity. The
// result points into the table, so the caller does not own it.
const Model* find_model(std::string_view name) {
  for (const Model& m : kModels) {
    std::string_view n = m.name;
    // Equal length keeps "LM-310" from matching "LM-3100" and keeps name[i] below in range. An
    // empty name matches no row.
    if (n.size() != name.size()) continue;
    bool same = true;
    // Stops at the first difference. The casts to unsigned char matter because toupper is
    // undefined for negative char values other than EOF.
    for (size_t i = 0; i < n.size() && same; ++i)
      same = std::toupper(static_cast<unsigned char>(n[i])) ==
             std::toupper(static_cast<unsigned char>(name[i]));
    // No two names are equal when case is ignored, so row order does not affect the result. The
    // address stays valid because the const vector never reallocates.
    if (same) return &m;
  }
  // An unknown name gives null, which the caller has to test before use.
  return nullptr;
}

// Goes by the code because QV-6530 and QV-6530QON differ in nothing else that could select the
// address except their names.
uint32_t soft_id_address_for(uint8_t code) {
  if (code == 0x8D) return 0xAF;
  // This address needs more than 16 bits, hence the uint32_t result.
  if (code == 0x8E) return 0x1FFDD;
  // The fallback for every other code, such as 0x19 of LM-380. Models without SOFT ID and unknown
  // codes get it too, so a returned address does not show that the drive has the setting; the
  // table's flag does.
  return 0x6E;
}

}  // namespace sim
