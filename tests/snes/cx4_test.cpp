// CX4: the data ROM from its closed forms and the dump cross-check, the
// register window, the HG51B core's instructions and edges, DMA and the
// program cache, the clock, diagnostics and the state block.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/crc32.h"
#include "host/env_switch.h"
#include "runtime/state_stream.h"
#include "snes/cx4.h"
#include "support/work_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Data ROM
// ---------------------------------------------------------------------------

// Our table of the 1,024 entries, worked out from the closed forms; its file
// form (entry k at 3k, little-endian) has the CRC-32 below.
const uint32_t kDataRom[1024] = {
    0xffffff, 0x800000, 0x400000, 0x2aaaaa, 0x200000, 0x199999, 0x155555, 0x124924,
    0x100000, 0x0e38e3, 0x0ccccc, 0x0ba2e8, 0x0aaaaa, 0x09d89d, 0x092492, 0x088888,
    0x080000, 0x078787, 0x071c71, 0x06bca1, 0x066666, 0x061861, 0x05d174, 0x0590b2,
    0x055555, 0x051eb8, 0x04ec4e, 0x04bda1, 0x049249, 0x0469ee, 0x044444, 0x042108,
    0x040000, 0x03e0f8, 0x03c3c3, 0x03a83a, 0x038e38, 0x03759f, 0x035e50, 0x034834,
    0x033333, 0x031f38, 0x030c30, 0x02fa0b, 0x02e8ba, 0x02d82d, 0x02c859, 0x02b931,
    0x02aaaa, 0x029cbc, 0x028f5c, 0x028282, 0x027627, 0x026a43, 0x025ed0, 0x0253c8,
    0x024924, 0x023ee0, 0x0234f7, 0x022b63, 0x022222, 0x02192e, 0x021084, 0x020820,
    0x020000, 0x01f81f, 0x01f07c, 0x01e913, 0x01e1e1, 0x01dae6, 0x01d41d, 0x01cd85,
    0x01c71c, 0x01c0e0, 0x01bacf, 0x01b4e8, 0x01af28, 0x01a98e, 0x01a41a, 0x019ec8,
    0x019999, 0x01948b, 0x018f9c, 0x018acb, 0x018618, 0x018181, 0x017d05, 0x0178a4,
    0x01745d, 0x01702e, 0x016c16, 0x016816, 0x01642c, 0x016058, 0x015c98, 0x0158ed,
    0x015555, 0x0151d0, 0x014e5e, 0x014afd, 0x0147ae, 0x01446f, 0x014141, 0x013e22,
    0x013b13, 0x013813, 0x013521, 0x01323e, 0x012f68, 0x012c9f, 0x0129e4, 0x012735,
    0x012492, 0x0121fb, 0x011f70, 0x011cf0, 0x011a7b, 0x011811, 0x0115b1, 0x01135c,
    0x011111, 0x010ecf, 0x010c97, 0x010a68, 0x010842, 0x010624, 0x010410, 0x010204,
    0x010000, 0x00fe03, 0x00fc0f, 0x00fa23, 0x00f83e, 0x00f660, 0x00f489, 0x00f2b9,
    0x00f0f0, 0x00ef2e, 0x00ed73, 0x00ebbd, 0x00ea0e, 0x00e865, 0x00e6c2, 0x00e525,
    0x00e38e, 0x00e1fc, 0x00e070, 0x00dee9, 0x00dd67, 0x00dbeb, 0x00da74, 0x00d901,
    0x00d794, 0x00d62b, 0x00d4c7, 0x00d368, 0x00d20d, 0x00d0b6, 0x00cf64, 0x00ce16,
    0x00cccc, 0x00cb87, 0x00ca45, 0x00c907, 0x00c7ce, 0x00c698, 0x00c565, 0x00c437,
    0x00c30c, 0x00c1e4, 0x00c0c0, 0x00bfa0, 0x00be82, 0x00bd69, 0x00bc52, 0x00bb3e,
    0x00ba2e, 0x00b921, 0x00b817, 0x00b70f, 0x00b60b, 0x00b509, 0x00b40b, 0x00b30f,
    0x00b216, 0x00b11f, 0x00b02c, 0x00af3a, 0x00ae4c, 0x00ad60, 0x00ac76, 0x00ab8f,
    0x00aaaa, 0x00a9c8, 0x00a8e8, 0x00a80a, 0x00a72f, 0x00a655, 0x00a57e, 0x00a4a9,
    0x00a3d7, 0x00a306, 0x00a237, 0x00a16b, 0x00a0a0, 0x009fd8, 0x009f11, 0x009e4c,
    0x009d89, 0x009cc8, 0x009c09, 0x009b4c, 0x009a90, 0x0099d7, 0x00991f, 0x009868,
    0x0097b4, 0x009701, 0x00964f, 0x0095a0, 0x0094f2, 0x009445, 0x00939a, 0x0092f1,
    0x009249, 0x0091a2, 0x0090fd, 0x00905a, 0x008fb8, 0x008f17, 0x008e78, 0x008dda,
    0x008d3d, 0x008ca2, 0x008c08, 0x008b70, 0x008ad8, 0x008a42, 0x0089ae, 0x00891a,
    0x008888, 0x0087f7, 0x008767, 0x0086d9, 0x00864b, 0x0085bf, 0x008534, 0x0084a9,
    0x008421, 0x008399, 0x008312, 0x00828c, 0x008208, 0x008184, 0x008102, 0x008080,
    0x000000, 0x100000, 0x16a09e, 0x1bb67a, 0x200000, 0x23c6ef, 0x27311c, 0x2a54ff,
    0x2d413c, 0x300000, 0x3298b0, 0x3510e5, 0x376cf5, 0x39b056, 0x3bddd4, 0x3df7bd,
    0x400000, 0x41f83d, 0x43e1db, 0x45be0c, 0x478dde, 0x49523a, 0x4b0bf1, 0x4cbbb9,
    0x4e6238, 0x500000, 0x519595, 0x532370, 0x54a9fe, 0x5629a2, 0x57a2b7, 0x591590,
    0x5a8279, 0x5be9ba, 0x5d4b94, 0x5ea843, 0x600000, 0x6152fe, 0x62a170, 0x63eb83,
    0x653160, 0x667332, 0x67b11d, 0x68eb44, 0x6a21ca, 0x6b54cd, 0x6c846c, 0x6db0c2,
    0x6ed9eb, 0x700000, 0x712318, 0x72434a, 0x7360ad, 0x747b54, 0x759354, 0x76a8bf,
    0x77bba8, 0x78cc1f, 0x79da34, 0x7ae5f9, 0x7bef7a, 0x7cf6c8, 0x7dfbef, 0x7efefd,
    0x800000, 0x80ff01, 0x81fc0f, 0x82f734, 0x83f07b, 0x84e7ee, 0x85dd98, 0x86d182,
    0x87c3b6, 0x88b43d, 0x89a31f, 0x8a9066, 0x8b7c19, 0x8c6641, 0x8d4ee4, 0x8e360b,
    0x8f1bbc, 0x900000, 0x90e2db, 0x91c456, 0x92a475, 0x938341, 0x9460bd, 0x953cf1,
    0x9617e2, 0x96f196, 0x97ca11, 0x98a159, 0x997773, 0x9a4c64, 0x9b2031, 0x9bf2de,
    0x9cc470, 0x9d94eb, 0x9e6454, 0x9f32af, 0xa00000, 0xa0cc4a, 0xa19792, 0xa261dc,
    0xa32b2a, 0xa3f382, 0xa4bae6, 0xa5815a, 0xa646e1, 0xa70b7e, 0xa7cf35, 0xa89209,
    0xa953fd, 0xaa1513, 0xaad550, 0xab94b4, 0xac5345, 0xad1103, 0xadcdf2, 0xae8a15,
    0xaf456e, 0xb00000, 0xb0b9cc, 0xb172d6, 0xb22b20, 0xb2e2ac, 0xb3997c, 0xb44f93,
    0xb504f3, 0xb5b99d, 0xb66d95, 0xb720dc, 0xb7d375, 0xb88560, 0xb936a0, 0xb9e738,
    0xba9728, 0xbb4673, 0xbbf51a, 0xbca320, 0xbd5086, 0xbdfd4e, 0xbea979, 0xbf5509,
    0xc00000, 0xc0aa5f, 0xc15428, 0xc1fd5c, 0xc2a5fd, 0xc34e0d, 0xc3f58c, 0xc49c7d,
    0xc542e1, 0xc5e8b8, 0xc68e05, 0xc732c9, 0xc7d706, 0xc87abb, 0xc91deb, 0xc9c098,
    0xca62c1, 0xcb0469, 0xcba591, 0xcc463a, 0xcce664, 0xcd8612, 0xce2544, 0xcec3fc,
    0xcf623a, 0xd00000, 0xd09d4e, 0xd13a26, 0xd1d689, 0xd27277, 0xd30df3, 0xd3a8fc,
    0xd44394, 0xd4ddbc, 0xd57774, 0xd610be, 0xd6a99b, 0xd7420b, 0xd7da0f, 0xd871a9,
    0xd908d8, 0xd99f9f, 0xda35fe, 0xdacbf5, 0xdb6185, 0xdbf6b0, 0xdc8b76, 0xdd1fd8,
    0xddb3d7, 0xde4773, 0xdedaad, 0xdf6d86, 0xe00000, 0xe09219, 0xe123d4, 0xe1b530,
    0xe24630, 0xe2d6d2, 0xe36719, 0xe3f704, 0xe48694, 0xe515cb, 0xe5a4a8, 0xe6332d,
    0xe6c15a, 0xe74f2f, 0xe7dcad, 0xe869d6, 0xe8f6a9, 0xe98326, 0xea0f50, 0xea9b26,
    0xeb26a8, 0xebb1d9, 0xec3cb7, 0xecc743, 0xed517f, 0xeddb6a, 0xee6506, 0xeeee52,
    0xef7750, 0xf00000, 0xf08861, 0xf11076, 0xf1983e, 0xf21fba, 0xf2a6ea, 0xf32dcf,
    0xf3b469, 0xf43ab9, 0xf4c0c0, 0xf5467d, 0xf5cbf2, 0xf6511e, 0xf6d602, 0xf75a9f,
    0xf7def5, 0xf86305, 0xf8e6ce, 0xf96a52, 0xf9ed90, 0xfa708a, 0xfaf33f, 0xfb75b1,
    0xfbf7df, 0xfc79ca, 0xfcfb72, 0xfd7cd8, 0xfdfdfb, 0xfe7ede, 0xfeff7f, 0xff7fdf,
    0x000000, 0x03243a, 0x064855, 0x096c32, 0x0c8fb2, 0x0fb2b7, 0x12d520, 0x15f6d0,
    0x1917a6, 0x1c3785, 0x1f564e, 0x2273e1, 0x259020, 0x28aaed, 0x2bc428, 0x2edbb3,
    0x31f170, 0x350540, 0x381704, 0x3b269f, 0x3e33f2, 0x413ee0, 0x444749, 0x474d10,
    0x4a5018, 0x4d5043, 0x504d72, 0x534789, 0x563e69, 0x5931f7, 0x5c2214, 0x5f0ea4,
    0x61f78a, 0x64dca9, 0x67bde5, 0x6a9b20, 0x6d7440, 0x704927, 0x7319ba, 0x75e5dd,
    0x78ad74, 0x7b7065, 0x7e2e93, 0x80e7e4, 0x839c3c, 0x864b82, 0x88f59a, 0x8b9a6b,
    0x8e39d9, 0x90d3cc, 0x93682a, 0x95f6d9, 0x987fbf, 0x9b02c5, 0x9d7fd1, 0x9ff6ca,
    0xa26799, 0xa4d224, 0xa73655, 0xa99414, 0xabeb49, 0xae3bdd, 0xb085ba, 0xb2c8c9,
    0xb504f3, 0xb73a22, 0xb96841, 0xbb8f3a, 0xbdaef9, 0xbfc767, 0xc1d870, 0xc3e200,
    0xc5e403, 0xc7de65, 0xc9d112, 0xcbbbf7, 0xcd9f02, 0xcf7a1f, 0xd14d3d, 0xd31848,
    0xd4db31, 0xd695e4, 0xd84852, 0xd9f269, 0xdb941a, 0xdd2d53, 0xdebe05, 0xe04621,
    0xe1c597, 0xe33c59, 0xe4aa59, 0xe60f87, 0xe76bd7, 0xe8bf3b, 0xea09a6, 0xeb4b0b,
    0xec835e, 0xedb293, 0xeed89d, 0xeff573, 0xf10908, 0xf21352, 0xf31447, 0xf40bdd,
    0xf4fa0a, 0xf5dec6, 0xf6ba07, 0xf78bc5, 0xf853f7, 0xf91297, 0xf9c79d, 0xfa7301,
    0xfb14be, 0xfbaccd, 0xfc3b27, 0xfcbfc9, 0xfd3aab, 0xfdabcb, 0xfe1323, 0xfe70af,
    0xfec46d, 0xff0e57, 0xff4e6d, 0xff84ab, 0xffb10f, 0xffd397, 0xffec43, 0xfffb10,
    0x000000, 0x00a2f9, 0x0145f6, 0x01e8f8, 0x028c01, 0x032f14, 0x03d234, 0x047564,
    0x0518a5, 0x05bbfb, 0x065f68, 0x0702ef, 0x07a692, 0x084a54, 0x08ee38, 0x099240,
    0x0a366e, 0x0adac7, 0x0b7f4c, 0x0c2401, 0x0cc8e7, 0x0d6e02, 0x0e1355, 0x0eb8e3,
    0x0f5eae, 0x1004b9, 0x10ab08, 0x11519e, 0x11f87d, 0x129fa9, 0x134725, 0x13eef4,
    0x149719, 0x153f99, 0x15e875, 0x1691b2, 0x173b53, 0x17e55c, 0x188fd1, 0x193ab4,
    0x19e60a, 0x1a91d8, 0x1b3e20, 0x1beae7, 0x1c9831, 0x1d4602, 0x1df45f, 0x1ea34c,
    0x1f52ce, 0x2002ea, 0x20b3a3, 0x216500, 0x221705, 0x22c9b8, 0x237d1e, 0x24313c,
    0x24e618, 0x259bb9, 0x265224, 0x27095f, 0x27c171, 0x287a61, 0x293436, 0x29eef6,
    0x2aaaaa, 0x2b6759, 0x2c250a, 0x2ce3c7, 0x2da398, 0x2e6485, 0x2f2699, 0x2fe9dc,
    0x30ae59, 0x31741b, 0x323b2c, 0x330398, 0x33cd6b, 0x3498b1, 0x356578, 0x3633ce,
    0x3703c1, 0x37d560, 0x38a8bb, 0x397de4, 0x3a54ec, 0x3b2de6, 0x3c08e6, 0x3ce601,
    0x3dc54d, 0x3ea6e3, 0x3f8adc, 0x407152, 0x415a62, 0x42462c, 0x4334d0, 0x442671,
    0x451b37, 0x46134a, 0x470ed6, 0x480e0c, 0x491120, 0x4a184c, 0x4b23cd, 0x4c33ea,
    0x4d48ec, 0x4e6327, 0x4f82f9, 0x50a8c9, 0x51d50a, 0x53083f, 0x5442fc, 0x5585ea,
    0x56d1cc, 0x582782, 0x598815, 0x5af4bc, 0x5c6eed, 0x5df86c, 0x5f9369, 0x6142a3,
    0x6309a5, 0x64ed1e, 0x66f381, 0x692617, 0x6b9322, 0x6e52a5, 0x71937c, 0x75ceb4,
    0x000000, 0x000324, 0x000648, 0x00096d, 0x000c93, 0x000fba, 0x0012e2, 0x00160b,
    0x001936, 0x001c63, 0x001f93, 0x0022c4, 0x0025f9, 0x002930, 0x002c6b, 0x002fa9,
    0x0032eb, 0x003632, 0x00397c, 0x003ccb, 0x00401f, 0x004379, 0x0046d8, 0x004a3d,
    0x004da8, 0x005119, 0x005492, 0x005811, 0x005b99, 0x005f28, 0x0062c0, 0x006660,
    0x006a09, 0x006dbc, 0x00717a, 0x007541, 0x007914, 0x007cf2, 0x0080dc, 0x0084d2,
    0x0088d5, 0x008ce6, 0x009105, 0x009533, 0x009970, 0x009dbe, 0x00a21c, 0x00a68b,
    0x00ab0d, 0x00afa2, 0x00b44b, 0x00b909, 0x00bddc, 0x00c2c6, 0x00c7c8, 0x00cce3,
    0x00d218, 0x00d767, 0x00dcd3, 0x00e25d, 0x00e806, 0x00edcf, 0x00f3bb, 0x00f9ca,
    0x010000, 0x01065c, 0x010ce2, 0x011394, 0x011a73, 0x012183, 0x0128c6, 0x01303e,
    0x0137ef, 0x013fdc, 0x014808, 0x015077, 0x01592d, 0x01622d, 0x016b7d, 0x017522,
    0x017f21, 0x018980, 0x019444, 0x019f76, 0x01ab1c, 0x01b73e, 0x01c3e7, 0x01d11f,
    0x01def1, 0x01ed69, 0x01fc95, 0x020c83, 0x021d44, 0x022ee9, 0x024186, 0x025533,
    0x026a09, 0x028025, 0x0297a7, 0x02b0b5, 0x02cb78, 0x02e823, 0x0306ec, 0x032815,
    0x034beb, 0x0372c6, 0x039d10, 0x03cb47, 0x03fe02, 0x0435f7, 0x047405, 0x04b93f,
    0x0506ff, 0x055ef9, 0x05c35d, 0x063709, 0x06bdcf, 0x075ce6, 0x081b97, 0x09046d,
    0x0a2736, 0x0b9cc6, 0x0d8e81, 0x1046e9, 0x145aff, 0x1b2671, 0x28bc48, 0x517bb5,
    0xffffff, 0xfffb10, 0xffec43, 0xffd397, 0xffb10f, 0xff84ab, 0xff4e6d, 0xff0e57,
    0xfec46d, 0xfe70af, 0xfe1323, 0xfdabcb, 0xfd3aab, 0xfcbfc9, 0xfc3b27, 0xfbaccd,
    0xfb14be, 0xfa7301, 0xf9c79d, 0xf91297, 0xf853f7, 0xf78bc5, 0xf6ba07, 0xf5dec6,
    0xf4fa0a, 0xf40bdd, 0xf31447, 0xf21352, 0xf10908, 0xeff573, 0xeed89d, 0xedb293,
    0xec835e, 0xeb4b0b, 0xea09a6, 0xe8bf3b, 0xe76bd7, 0xe60f87, 0xe4aa59, 0xe33c59,
    0xe1c597, 0xe04621, 0xdebe05, 0xdd2d53, 0xdb941a, 0xd9f269, 0xd84852, 0xd695e4,
    0xd4db31, 0xd31848, 0xd14d3d, 0xcf7a1f, 0xcd9f02, 0xcbbbf7, 0xc9d112, 0xc7de65,
    0xc5e403, 0xc3e200, 0xc1d870, 0xbfc767, 0xbdaef9, 0xbb8f3a, 0xb96841, 0xb73a22,
    0xb504f3, 0xb2c8c9, 0xb085ba, 0xae3bdd, 0xabeb49, 0xa99414, 0xa73655, 0xa4d224,
    0xa26799, 0x9ff6ca, 0x9d7fd1, 0x9b02c5, 0x987fbf, 0x95f6d9, 0x93682a, 0x90d3cc,
    0x8e39d9, 0x8b9a6b, 0x88f59a, 0x864b82, 0x839c3c, 0x80e7e4, 0x7e2e93, 0x7b7065,
    0x78ad74, 0x75e5dd, 0x7319ba, 0x704927, 0x6d7440, 0x6a9b20, 0x67bde5, 0x64dca9,
    0x61f78a, 0x5f0ea4, 0x5c2214, 0x5931f7, 0x563e69, 0x534789, 0x504d72, 0x4d5043,
    0x4a5018, 0x474d10, 0x444749, 0x413ee0, 0x3e33f2, 0x3b269f, 0x381704, 0x350540,
    0x31f170, 0x2edbb3, 0x2bc428, 0x28aaed, 0x259020, 0x2273e1, 0x1f564e, 0x1c3785,
    0x1917a6, 0x15f6d0, 0x12d520, 0x0fb2b7, 0x0c8fb2, 0x096c32, 0x064855, 0x03243a,
};
// Checked before the table is used as the reference, so a mistyped entry fails as an error in this
// test and not as a fault of the synthesis.
const uint32_t kDataRomCrc = 0xb6e76a6a;

// Packs a table of 24-bit entries into the dump layout, low byte first. Entry 3, 0x2aaaaa, becomes
// aa aa 2a at offsets 9 to 11. The top byte of the uint32_t is dropped, so entries must fit in 24
// bits.
Bytes FileForm(const uint32_t *table) {
  Bytes b(kCx4DataRomFileSize);
  for (int k = 0; k < kCx4DataRomEntries; k++)
    for (int i = 0; i < 3; i++) b[3 * k + i] = (uint8_t)(table[k] >> (8 * i));
  return b;
}

// Lets unique_ptr release the object through cx4_destroy, the counterpart of cx4_create, instead
// of delete.
struct Cx4Deleter {
  void operator()(Cx4 *c) const { cx4_destroy(c); }
};
using Cx4Ptr = std::unique_ptr<Cx4, Cx4Deleter>;

// The ROM stays the caller's: the core tests write programs into their buffer after this call and
// the CX4 runs them, so the buffer must stay in place for as long as the CX4 is used.
Cx4Ptr NewCx4(uint8_t *rom = nullptr, uint32_t size = 0) { return Cx4Ptr(cx4_create(rom, size, nullptr, 0)); }

// Compares the synthesis with the table entry by entry. The table's own CRC is asserted first,
// since a damaged reference would make the differences meaningless.
TEST(Cx4DataRom, ClosedFormsMatchOurTable) {
  ASSERT_EQ(crc32_compute(FileForm(kDataRom).data(), kCx4DataRomFileSize), kDataRomCrc) << "the table in this test";
  Cx4Ptr cx4 = NewCx4();
  cx4_synthesize_data_rom(cx4.get());
  EXPECT_TRUE(cx4_firmware_loaded(cx4.get()));
  // Differences are gathered into one string, so a failing run lists all the wrong entries at once
  // instead of stopping at the first or printing a failure for each.
  std::string differ;
  for (int k = 0; k < kCx4DataRomEntries; k++) {
    if (cx4->dataRom[k] == kDataRom[k]) continue;
    char line[80];
    snprintf(line, sizeof(line), "entry %d: synthesized %06x, table %06x\n", k, cx4->dataRom[k], kDataRom[k]);
    differ += line;
  }
  EXPECT_EQ(differ, "") << "this platform's libm disagrees with the table";
  // Entries at the edges of the blocks, with values that can be checked by hand. Entry 1 is
  // 0x800000 / 1 and entry 255 is 0x800000 / 255, cut to 0x8080. Entry 257 is the root of 1 scaled
  // by 0x100000. Entry 832 is 64 steps into the tangent block at 768, where the angle is 45
  // degrees and the result 1.0 is 0x010000. Entries 0 and 896 would need a 25th bit or more and
  // are held at 0xffffff.
  const struct {
    int entry;
    uint32_t value;
  } kEdges[] = {{0, 0xffffff}, {1, 0x800000}, {255, 0x8080}, {256, 0}, {257, 0x100000}, {832, 0x010000}, {896, 0xffffff}};
  for (const auto &e : kEdges) EXPECT_EQ(cx4->dataRom[e.entry], e.value) << "entry " << e.entry;
}

// Fixture for the dump search. A test puts candidate files in the work folder, calls Load and
// compares the message, which names the file that was used, with the table that results.
class Cx4DataRomFiles : public testing::Test {
 protected:
  WorkFolder folder{{"QUILLFEN_CX4_ROM"}};
  Cx4Ptr cx4 = NewCx4();
  // cx4_load_firmware's standard error.
  std::string Load(const char *rom_path = nullptr) {
    // The capture must be closed by GetCapturedStderr on each call, so the check in between is an
    // EXPECT. An ASSERT would not compile here, as it needs a function that returns void.
    testing::internal::CaptureStderr();
    // The result is 1 in all the cases tested here, including no dump, a short dump and a
    // differing one, because the synthesized table stands in where no file can be used.
    EXPECT_EQ(cx4_load_firmware(cx4.get(), rom_path), 1);
    return testing::internal::GetCapturedStderr();
  }
  // Gives back the result of the write so that callers can assert it. A dump that was not written
  // would otherwise look like a search that skipped it.
  bool Put(const std::string &name, const Bytes &b) { return folder.Write(name, b.data(), b.size()); }
};

// Compared as the whole of the output, so a run without a dump must print this line and nothing
// else.
const char kSynthesized[] =
    "[cx4] data ROM synthesized from closed forms (no cx4.rom present to cross-check against; none is required)\n";

TEST_F(Cx4DataRomFiles, WithoutADumpTheTableIsSynthesized) {
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(Load(), kSynthesized);
  // Checks the table itself as well as the message: a zeroed table would fail here.
  EXPECT_EQ(cx4->dataRom[257], 0x100000u);
}

TEST_F(Cx4DataRomFiles, AShortDumpIsIgnoredAndTheNextCandidateTried) {
  Bytes dump = FileForm(kDataRom);
  // One byte is cut off, which leaves 3071 of the 3072 bytes. The full copy under firmware/ can
  // then only be reached if the search goes on after a rejected file.
  ASSERT_TRUE(Put("cx4.rom", Bytes(dump.begin(), dump.end() - 1)));
  ASSERT_TRUE(Put("firmware/cx4.rom", dump));
  EXPECT_EQ(Load(),
            "[cx4] cx4.rom is 3071 bytes, expected 3072 \u2014 ignoring\n"
            "[cx4] data ROM synthesis VERIFIED bit-exact against firmware/cx4.rom (1024/1024)\n");
}

TEST_F(Cx4DataRomFiles, OurDumpVerifiesTheTable) {
  ASSERT_TRUE(Put("cx4.rom", FileForm(kDataRom)));
  EXPECT_EQ(Load(), "[cx4] data ROM synthesis VERIFIED bit-exact against cx4.rom (1024/1024)\n");
}

// The file takes precedence over the synthesis: the load still succeeds, the message gives the
// count and the first differing entry, and the table ends up with the value from the file.
TEST_F(Cx4DataRomFiles, ADifferingDumpIsReportedAndWins) {
  uint32_t table[1024];
  memcpy(table, kDataRom, sizeof(table));
  // One flipped bit gives exactly one differing entry: 0x27c171 becomes 0x27c071. The message must
  // therefore say 1 of 1024 and name entry 700.
  table[700] ^= 0x000100;
  ASSERT_TRUE(Put("cx4.data.rom", FileForm(table)));
  char want[1024];
  // The width of 8 in %#08x includes the 0x, so a 24-bit entry prints as 0x and six digits.
  snprintf(want, sizeof(want),
           "\n[cx4] ***  SYNTHESIS MISMATCH  ***\n[cx4] 1 of 1024 synthesized entries differ from cx4.data.rom (first "
           "at 700:\n[cx4] synth=%#08x file=%#08x). Trusting the FILE and continuing.\n[cx4] This means the "
           "closed-form model is wrong on this platform's\n[cx4] libm \u2014 please report it; see "
           "tests/test_cx4_datarom.\n\n",
           kDataRom[700], table[700]);
  EXPECT_EQ(Load(), want);
  EXPECT_EQ(cx4->dataRom[700], table[700]);
  // The neighbour keeps its value, which shows that the reading of the file is not shifted by an
  // entry.
  EXPECT_EQ(cx4->dataRom[699], kDataRom[699]);
}

// The three dumps have the same content, so the name in the message is the one thing that tells
// which was opened. The steps build on each other: the switch is emptied, then the working
// folder's copy is removed, and each step uncovers the next candidate.
TEST_F(Cx4DataRomFiles, CandidatesInOrder) {
  const Bytes dump = FileForm(kDataRom);
  ASSERT_TRUE(Put("named.bin", dump));
  ASSERT_TRUE(Put("cx4.rom", dump));
  ASSERT_TRUE(Put("game/cx4.rom", dump));
  // The switch first; when empty, the working folder.
  setenv("QUILLFEN_CX4_ROM", "named.bin", 1);
  // Comes between the change of the variable and the load, so that the load goes by the new value.
  env_switch_reset();
  EXPECT_NE(Load().find("against named.bin"), std::string::npos);
  setenv("QUILLFEN_CX4_ROM", "", 1);
  env_switch_reset();
  // The space after the name ends the match there, so a longer file name starting with cx4.rom
  // would not pass.
  EXPECT_NE(Load().find("against cx4.rom "), std::string::npos);
  // The ROM's folder last.
  unlink("cx4.rom");
  // Works only once cx4.rom is unlinked, since the working folder is searched before the folder of
  // the ROM path.
  EXPECT_NE(Load("game/tessaline.sfc").find("against game/cx4.rom "), std::string::npos);
  // game/cx4.rom still exists at this point, so the synthesized message shows that the folder from
  // the previous call is not remembered.
  EXPECT_EQ(Load("tessaline.sfc"), kSynthesized) << "a path without a folder looks in the working folder";
}

// ---------------------------------------------------------------------------
// The core: programs in ROM at bus address $00:8000 (ROM offset 0), one bank
// of 256 words every 512 bytes.
// ---------------------------------------------------------------------------

constexpr uint16_t Op(int group, int lane = 0, int imm = 0) { return (uint16_t)(group << 10 | lane << 8 | (imm & 0xff)); }
// An instruction word has the group in bits 10 to 15, the lane in bits 8 and 9 and the immediate
// in the low byte. Op(24, 0, 0x60) is 0x6060 and the halt is 0xfc00.
const uint16_t kHalt = Op(63);
// The word is 0x0000, so the parts of the zero-filled ROM that a test does not write run as
// no-ops.
const uint16_t kNop = Op(0);

// Fixture for running programs. A test writes words with Put, sets registers through the bus as
// the S-CPU would, calls Start and then lets time pass with Grant. Nothing runs until Grant moves
// the clock.
class Cx4Core : public testing::Test {
 protected:
  // 0x20000 bytes make 256 banks of 512 bytes.
  Bytes rom = Bytes(0x20000, 0);
  // Declared after rom because its initializer uses the buffer, and so destroyed before it. The
  // vector must not be resized, as the CX4 was given its data pointer.
  Cx4Ptr cx4 = NewCx4(rom.data(), (uint32_t)rom.size());
  // The absolute master clock, which cx4_sync takes instead of a difference. Grant only adds to
  // it.
  uint64_t master = 0;

  void SetUp() override {
    cx4_synthesize_data_rom(cx4.get());
    // Gives the CX4 the same zero as master, so the first Grant counts from there.
    cx4_sync(cx4.get(), 0);
  }
  // Writes words low byte first from the given word of a bank: Put(0, 10, ...) starts at ROM byte
  // 20 and Put(1, 0, ...) at byte 512. A list that runs past word 255 goes on into the next bank.
  void Put(int bank, int word, std::initializer_list<uint16_t> words) {
    for (uint16_t w : words) {
      rom[(size_t)bank * 512 + 2 * word] = (uint8_t)w;
      rom[(size_t)bank * 512 + 2 * word + 1] = (uint8_t)(w >> 8);
      word++;
    }
  }
  void W(uint16_t reg, uint8_t v) { cx4_write(cx4.get(), reg, v); }
  uint8_t R(uint16_t reg) { return cx4_read(cx4.get(), reg); }
  // Writes a general register through the window, three bytes from the lowest: register 1 is $7F83
  // to $7F85. The last one, 15, ends at $7FAF.
  void SetGpr(int n, uint32_t v) {
    for (int i = 0; i < 3; i++) W((uint16_t)(0x7f80 + 3 * n + i), (uint8_t)(v >> (8 * i)));
  }
  // Program base $008000, bank 0, word `start`.
  void Start(uint8_t start = 0) {
    // The base and the page go first because the write to $7F4F is what starts a halted core, with
    // the values set by then.
    W(0x7f49, 0x00);
    W(0x7f4a, 0x80);
    W(0x7f4b, 0x00);
    W(0x7f4d, 0);
    W(0x7f4e, 0);
    W(0x7f4f, start);
  }
  // Master clocks that grant n CX4 cycles from a zero remainder.
  void Grant(uint64_t cycles) {
    // The old remainder is dropped and the clock count rounded up, so the grant is exactly n
    // cycles. For n = 64, 64 * 21477272 / 20000000 is 68.7, taken as 69 clocks, which give 64.25
    // cycles and so 64. Rounded down, 68 clocks would give only 63.
    cx4->clockRemainder = 0;
    master += (cycles * 21477272 + 19999999) / 20000000;
    cx4_sync(cx4.get(), master);
  }
};

// One instruction with its input and the state expected after it. The value for a goes in through
// general register 0; gpr1 is the second operand of the cases whose immediate is 0x61.
struct AluCase {
  const char *name;
  uint32_t a, gpr1;
  uint16_t op;
  uint32_t result;
  uint8_t n, z, c, v;
};

// Runs each case as a three-word program: load a from general register 0, the instruction under
// test, halt.
TEST_F(Cx4Core, AluInstructions) {
  // Lane 2 shifts a left by 8 and lane 3 by 16 before the operation: 0x12 becomes 0x1200, plus
  // 0x34 is 0x1234. For the subtractions, 5 - 7 leaves c at 0 and 7 - 5 sets it. Shifts by 25 give
  // zero, even the arithmetic one with bit 23 set. The constant $56 has bit 23 set and n is still
  // 0, so that load leaves n alone.
  const AluCase kCases[] = {
      {"add register, carry and overflow", 0x800000, 0x800000, Op(32, 0, 0x61), 0x000000, 0, 1, 1, 1},
      {"add immediate to a << 8", 0x000012, 0, Op(33, 2, 0x34), 0x001234, 0, 0, 0, 0},
      {"a - immediate borrows", 0x000005, 0, Op(37, 0, 7), 0xfffffe, 1, 0, 0, 0},
      {"immediate - a", 0x000005, 0, Op(35, 0, 7), 0x000002, 0, 0, 1, 0},
      {"subtraction overflow", 0x800000, 0x000001, Op(36, 0, 0x61), 0x7fffff, 0, 0, 1, 1},
      {"compare leaves a", 0x000005, 0, Op(21, 0, 5), 0x000005, 0, 1, 1, 0},
      {"compare register - a", 0x000006, 0x000005, Op(18, 0, 0x61), 0x000006, 1, 0, 0, 0},
      {"xnor", 0x00ff00, 0x0f0f0f, Op(40, 0, 0x61), 0xf00ff0, 1, 0, 0, 0},
      {"xor a << 16", 0x000001, 0x010001, Op(42, 3, 0x61), 0x000001, 0, 0, 0, 0},
      {"and", 0x123456, 0x00ffff, Op(44, 0, 0x61), 0x003456, 0, 0, 0, 0},
      {"or immediate, negative", 0x800000, 0, Op(47, 0, 0x0f), 0x80000f, 1, 0, 0, 0},
      {"shift right by 4", 0x800000, 0, Op(49, 0, 4), 0x080000, 0, 0, 0, 0},
      {"shift right by more than 24", 0x800000, 0, Op(49, 0, 25), 0x000000, 0, 1, 0, 0},
      {"arithmetic shift by more than 24", 0x800000, 0, Op(51, 0, 25), 0x000000, 0, 1, 0, 0},
      {"arithmetic shift right", 0x800000, 0, Op(51, 0, 4), 0xf80000, 1, 0, 0, 0},
      {"rotate right within 24 bits", 0x000001, 0, Op(53, 0, 1), 0x800000, 1, 0, 0, 0},
      {"shift left by register", 0x400000, 0x000001, Op(54, 0, 0x61), 0x800000, 1, 0, 0, 0},
      {"sign-extend a byte", 0x0000ff, 0, Op(22, 1), 0xffffff, 1, 0, 0, 0},
      {"sign-extend a word", 0x127fff, 0, Op(22, 2), 0x007fff, 0, 0, 0, 0},
      {"constant $56", 0, 0, Op(24, 0, 0x56), 0x800000, 0, 0, 0, 0},
      {"exchange with gpr 1", 0x000007, 0x000009, Op(60, 0, 1), 0x000009, 0, 0, 0, 0},
  };
  for (const AluCase &k : kCases) {
    SCOPED_TRACE(k.name);
    // Comes before the registers are set and the program is written. It clears the flags of the
    // previous case, and since each case reuses the same bank, a page cached earlier must not
    // supply the old instruction.
    cx4_reset(cx4.get());
    SetGpr(0, k.a);
    SetGpr(1, k.gpr1);
    Put(0, 0, {Op(24, 0, 0x60), k.op, kHalt});
    Start();
    Grant(2000);
    // Stops the test if the program has not ended, because a and the flags would then be compared
    // halfway through.
    ASSERT_TRUE(cx4->halt);
    EXPECT_EQ(cx4->a, k.result);
    EXPECT_EQ(cx4->n, k.n);
    EXPECT_EQ(cx4->z, k.z);
    EXPECT_EQ(cx4->c, k.c);
    EXPECT_EQ(cx4->v, k.v);
  }
}

// One program goes through the multiplier, a timed ROM read and both directions of the byte lanes
// into data RAM.
TEST_F(Cx4Core, MultiplierBusAccessAndDataRam) {
  // Bus address $00:D678 is ROM offset 0x5678, as $00:8000 is offset 0.
  rom[0x5678] = 0xa5;
  SetGpr(0, 0xffffff);  // -1
  SetGpr(1, 0x000003);
  SetGpr(2, 0x00d678);  // ROM byte $5678 at bus $00:D678
  Put(0, 0,
      {Op(24, 0, 0x60), Op(38, 0, 0x61),   // mul = -1 * 3
       Op(24, 2, 0x62), Op(24, 0, 0x2e),   // mar = gpr2; bus read with ROM wait
       Op(7), Op(24, 0, 0x03),             // wait; a = mdr
       Op(56, 0, 0x0c), Op(59, 1, 0x40),   // ram = a; data RAM[$40] = lane 1 of ram
       Op(59, 0, 0x41), Op(26, 2, 0), kHalt});
  Start();
  Grant(2000);
  ASSERT_TRUE(cx4->halt);
  // The factors are signed 24-bit values and the product is kept in 48 bits: -1 * 3 is -3, or
  // 0xfffffffffffd. An unsigned product would be 0x2fffffd.
  EXPECT_EQ(cx4->mul, 0xfffffffffffdull);
  EXPECT_EQ(cx4->a, 0xa5u);
  // The register holds 0x0000a5, so lane 1 stores 0x00 here and lane 0 stores 0xa5 in the next
  // byte.
  EXPECT_EQ(R(0x6040), 0x00);
  EXPECT_EQ(R(0x6041), 0xa5);
  EXPECT_EQ(R(0x7041), 0xa5) << "$7000 mirrors $6000";
}

// The call must come back to word 2, and the compare must see the value the subroutine left: 3 + 1
// equals 4, so the jump skips the load of 0x77.
TEST_F(Cx4Core, CallsReturnAndConditionalJumps) {
  Put(0, 0,
      {Op(25, 0, 3), Op(10, 0, 10),         // a = 3; call 10
       Op(21, 0, 4), Op(3, 0, 6),           // compare a with 4; jump to 6 when equal
       Op(25, 0, 0x77), kHalt,              // not reached
       Op(33, 0, 0x10), kHalt});            // a += $10
  Put(0, 10, {Op(33, 0, 1), Op(15)});       // a += 1; return
  Start();
  Grant(2000);
  // 3 + 1 + 0x10 is 0x14. A jump not taken would have ended with 0x77.
  EXPECT_EQ(cx4->a, 0x14u);
  EXPECT_EQ(cx4->stack[0], 0u) << "the return popped its entry";
}

// Word 1 jumps to itself, so the program never ends on its own and stays at a known place while
// the start registers change.
TEST_F(Cx4Core, WritingPcStartWhileRunningDoesNotRestart) {
  Put(0, 0, {Op(25, 0, 1), Op(2, 0, 1)});  // a = 1; loop
  Start();
  Grant(2000);
  ASSERT_FALSE(cx4->halt);
  // Page 5 and word $40 are far from the loop. A restart would show in pb and pc below.
  W(0x7f4d, 0x05);
  W(0x7f4f, 0x40);
  // The register takes the new value even though the running program is not moved.
  EXPECT_EQ(R(0x7f4f), 0x40);
  Grant(200);
  EXPECT_FALSE(cx4->halt);
  EXPECT_EQ(cx4->pb, 0);
  EXPECT_LE(cx4->pc, 2);
  // The ring counts starts, so the write made during the run has added no entry.
  EXPECT_EQ(cx4_run_ring_count(cx4.get()), 1u);
}

// The status flag in $7F5E and the interrupt line are separate: a write to $7F5E clears the first,
// and $7F51 set to 1 drops the second.
TEST_F(Cx4Core, HaltRaisesTheIrqAndStatusWritesClearOnlyTheFlag) {
  Put(0, 0, {kHalt});
  Start();
  // Read before any cycle is granted: the running bit appears with the start itself.
  EXPECT_EQ(R(0x7f5e) & 0x40, 0x40) << "running";
  Grant(2000);
  EXPECT_EQ(R(0x7f5e), 0x02) << "halted, IRQ flag";
  EXPECT_TRUE(cx4_irq_pending(cx4.get()));
  W(0x7f5e, 0);
  EXPECT_EQ(R(0x7f5e), 0x00);
  EXPECT_TRUE(cx4_irq_pending(cx4.get())) << "$7F5E leaves the line";
  W(0x7f51, 1);
  EXPECT_FALSE(cx4_irq_pending(cx4.get()));
  // With the IRQ disabled a halt raises nothing.
  Start();
  // The program's page is still cached from the first run, so a small grant is enough to reach the
  // halt.
  Grant(100);
  EXPECT_TRUE(cx4->halt);
  EXPECT_FALSE(cx4_irq_pending(cx4.get()));
}

TEST_F(Cx4Core, DmaCopiesAndLengthZeroCompletesAtOnce) {
  for (int i = 0; i < 16; i++) rom[0x100 + i] = (uint8_t)(0x40 + i);
  // Sets source, length and destination in that order. The last byte written, $7F47, is what
  // requests the transfer, so the destination must come last.
  auto dma = [&](uint32_t src, uint16_t length, uint32_t dst) {
    for (int i = 0; i < 3; i++) W((uint16_t)(0x7f40 + i), (uint8_t)(src >> (8 * i)));
    W(0x7f43, (uint8_t)length);
    W(0x7f44, (uint8_t)(length >> 8));
    for (int i = 0; i < 3; i++) W((uint16_t)(0x7f45 + i), (uint8_t)(dst >> (8 * i)));
  };
  // Length 0 must move nothing. It must not count as 65536 bytes either, or the DMA would still be
  // on after one cycle.
  dma(0x008100, 0, 0x006000);
  EXPECT_TRUE(cx4_owns_bus(cx4.get()));
  EXPECT_EQ(R(0x7f53) & 0xc0, 0xc0) << "busy";
  Grant(1);
  EXPECT_FALSE(cx4->dmaOn);
  EXPECT_EQ(R(0x7f53), 0x00);
  // The source starts with 0x40, so a single byte copied by mistake would show here.
  EXPECT_EQ(R(0x6000), 0x00) << "nothing moved";

  dma(0x008100, 16, 0x006200);
  // Five cycles for each byte is enough for a copy from ROM to data RAM.
  Grant(16 * 5);
  EXPECT_FALSE(cx4->dmaOn);
  for (int i = 0; i < 16; i++) EXPECT_EQ(R((uint16_t)(0x6200 + i)), 0x40 + i);

  // Source and destination are on the same bus, which locks the CX4. The write to $7F53 below
  // releases it.
  dma(0x008100, 4, 0x008200);  // ROM to ROM
  Grant(10);
  EXPECT_TRUE(cx4_locked(cx4.get()));
  W(0x7f53, 0);
  EXPECT_FALSE(cx4_locked(cx4.get()));
}

TEST_F(Cx4Core, CodePastPageZeroGoesOnInPageOneWithPbFromP) {
  // Bank 0 in page 0 by a preload, page 0 locked: the next bank loads into
  // page 1.
  Put(0, 0, {Op(25, 3, 1)});  // p = 1, then no-ops to word 255
  // The second bank loads 0x42, a value that nothing in bank 0 sets, so a proves that the run went
  // on into it.
  Put(1, 0, {Op(25, 0, 0x42), kHalt});
  W(0x7f49, 0x00);
  W(0x7f4a, 0x80);
  // The preload uses the program base, so this write follows those to $7F49 and $7F4A.
  W(0x7f48, 1);
  Grant(2000);
  ASSERT_EQ(cx4->cachePage, 0);
  // Locks page 0 after it is filled. Locking it before would have kept the preload out of it.
  W(0x7f4c, 1);
  Start();
  Grant(4000);
  EXPECT_TRUE(cx4->halt);
  EXPECT_EQ(cx4->a, 0x42u);
  EXPECT_EQ(cx4->pb, 1);
  EXPECT_EQ(cx4->cachePage, 1);

  // Past page 1 the core halts.
  Put(1, 0, {kNop, kNop});
  // Bank 1 has just been rewritten as no-ops, and the reset keeps its old copy in page 1 from
  // being run. The lock and the base are set again for the same reason.
  cx4_reset(cx4.get());
  W(0x7f49, 0x00);
  W(0x7f4a, 0x80);
  W(0x7f48, 1);
  Grant(2000);
  W(0x7f4c, 1);
  // The counter already holds the instructions of the first half, so the check below uses the
  // difference.
  const uint64_t before = cx4_instructions_executed(cx4.get());
  Start();
  Grant(6000);
  EXPECT_TRUE(cx4->halt);
  EXPECT_TRUE(cx4_irq_pending(cx4.get()));
  // Two pages of 256 words each, all executed once. A run that wrapped round to page 0 would count
  // more.
  EXPECT_EQ(cx4_instructions_executed(cx4.get()) - before, 512u);
  // With the old bank 1 this would be 0x42.
  EXPECT_EQ(cx4->a, 0u);
}

// A suspension takes its cycles from the same budget as instructions, so a grant of equal size is
// used up without any instruction being run.
TEST_F(Cx4Core, ASuspendOf64ChargesItsCyclesInOneIteration) {
  // A jump to itself keeps the core busy for good, so the instruction counter moves whenever the
  // core is allowed to run.
  Put(0, 0, {Op(2, 0, 0)});
  Start();
  Grant(2000);
  ASSERT_FALSE(cx4->halt);
  W(0x7f57, 0);
  EXPECT_EQ(R(0x7f53) & 1, 1) << "suspended";
  const uint64_t before = cx4_instructions_executed(cx4.get());
  // Clears what the last instruction left in the budget, so the 64 cycles below match the
  // suspension exactly.
  cx4->budget = 0;
  Grant(64);
  EXPECT_EQ(cx4->budget, 0);
  EXPECT_FALSE(cx4->suspendOn);
  EXPECT_EQ(cx4_instructions_executed(cx4.get()), before) << "the 64 cycles went to the suspension";
  Grant(10);
  EXPECT_GT(cx4_instructions_executed(cx4.get()), before);
  // Until resumed: nothing runs.
  W(0x7f55, 0);
  // Taken after the write to $7F55, which suspends without a count. The core then stays still
  // through 500 cycles, until $7F5D is written.
  const uint64_t held = cx4_instructions_executed(cx4.get());
  Grant(500);
  EXPECT_EQ(cx4_instructions_executed(cx4.get()), held);
  W(0x7f5d, 0);
  Grant(10);
  EXPECT_GT(cx4_instructions_executed(cx4.get()), held);
}

TEST_F(Cx4Core, AnIdleCx4AccumulatesNoCycles) {
  // The time passes without being saved up. Otherwise the next program would start with 100000
  // cycles in hand.
  Grant(100000);
  EXPECT_EQ(cx4->budget, 0);
  // The master clock is unsigned, so a plain difference would wrap to a huge number of cycles. The
  // reference moves back to 10 and nothing is granted.
  cx4_sync(cx4.get(), 10);  // a clock behind the reference only resets it
  EXPECT_EQ(cx4->lastClock, 10u);
  EXPECT_EQ(cx4->budget, 0);
}

// ---------------------------------------------------------------------------
// The register window from the S-CPU
// ---------------------------------------------------------------------------

TEST_F(Cx4Core, RegisterWindow) {
  // Each write is read back at once, and the order matters for the mirrors: $7FAF and then $7FEF
  // reach the same byte of register 15, so the later 0x66 stays. A read value that differs from
  // the write shows which bits are kept: 0xff in $7F50 gives 0x77, without bits 3 and 7.
  const struct {
    uint16_t reg;
    uint8_t write, read;
  } kCases[] = {
      {0x7f48, 0xff, 0x01}, {0x7f4c, 0xff, 0x03}, {0x7f4e, 0xff, 0x7f}, {0x7f50, 0xff, 0x77}, {0x7f50, 0x35, 0x35},
      {0x7f51, 0xff, 0x01}, {0x7f52, 0xfe, 0x00}, {0x7f42, 0x9a, 0x9a}, {0x7f6f, 0x5c, 0x5c},
      {0x7faf, 0x33, 0x33}, {0x7fb0, 0x44, 0x00}, {0x7fc3, 0x55, 0x55}, {0x7fef, 0x66, 0x66},
      {0x7fbf, 0x77, 0x00}, {0x7ff0, 0x88, 0x00}, {0x7f3f, 0x66, 0x00}, {0x6f43, 0x21, 0x21},
      {0x6bff, 0x12, 0x12}, {0x7fff, 0x99, 0x00},
  };
  for (const auto &k : kCases) {
    W(k.reg, k.write);
    EXPECT_EQ(R(k.reg), k.read) << std::hex << k.reg;
  }
  EXPECT_EQ(R(0x7f43), 0x21) << "$6C00-$6FFF mirror the window";
  EXPECT_EQ(R(0x7bff), 0x12) << "data RAM mirrors";
  EXPECT_EQ(cx4->gpr[1], 0x55u) << "$7FC0-$7FEF mirror the general registers";
  EXPECT_EQ(cx4->gpr[15] >> 16, 0x66u);
  EXPECT_EQ(R(0x7f83), 0x55);
  EXPECT_EQ(R(0x7faf), 0x66);
  // The pointer is into data RAM itself, $6ABC being offset 0xabc. Addresses outside data RAM,
  // such as the window, give null.
  EXPECT_EQ(cx4_ram_ptr(cx4.get(), 0x6abc), &cx4->dataRam[0xabc]);
  EXPECT_EQ(cx4_ram_ptr(cx4.get(), 0x7f40), nullptr);
  EXPECT_EQ(cx4_ram_ptr(cx4.get(), 0x5fff), nullptr);
  // While the CX4 holds the bus, $FFE0-$FFFF read the vectors.
  W(0x7f60, 0xab);
  W(0x7f47, 0);  // a DMA is requested
  ASSERT_TRUE(cx4_owns_bus(cx4.get()));
  EXPECT_EQ(cx4_read_vector_override(cx4.get(), 0xffe0), 0xab);
}

// ---------------------------------------------------------------------------
// Diagnostics
// ---------------------------------------------------------------------------

TEST_F(Cx4Core, RunRingKeepsTheNewest4096Starts) {
  // The run number is split over the page and start registers, so each entry can be recognized:
  // 4999 is 0x1387, stored as page 0x87 and start 0x13.
  for (uint32_t i = 0; i < 5000; i++) {
    W(0x7f4d, (uint8_t)i);
    W(0x7f4f, (uint8_t)(i >> 8));  // starts (the core is halted)
    // Needed in each pass, because a write to $7F4F starts nothing while a program is running.
    W(0x7f53, 0);                  // and stops
  }
  // The count is of all starts and is not limited by the size of the ring.
  EXPECT_EQ(cx4_run_ring_count(cx4.get()), 5000u);
  std::vector<Cx4RunEntry> out(5000);
  // The copy runs from oldest to newest: 5000 starts less the 4096 kept makes 904 the first
  // sequence number.
  ASSERT_EQ(cx4_run_ring_copy(cx4.get(), out.data(), 5000), 4096u);
  EXPECT_EQ(out[0].sequence, 904u);
  EXPECT_EQ(out[4095].sequence, 4999u);
  EXPECT_EQ(out[4095].pcPage, 4999 & 0xff);
  EXPECT_EQ(out[4095].pcStart, 4999 >> 8);
  EXPECT_EQ(cx4_run_ring_copy(cx4.get(), out.data(), 3), 3u);
  // With room for three, the newest three are copied, still in order: 4997, 4998, 4999.
  EXPECT_EQ(out[0].sequence, 4997u);
  EXPECT_EQ(cx4_run_ring_copy(cx4.get(), out.data(), 0), 0u);
}

TEST_F(Cx4Core, RdromCounters) {
  // The first two reads take their index from the word itself, 3 << 8 | 0xff = 0x3ff and 2. The
  // third takes it from a, which is 5.
  Put(0, 0, {Op(29, 3, 0xff), Op(29, 0, 2), Op(25, 0, 5), Op(28), kHalt});
  Start();
  Grant(2000);
  EXPECT_EQ(cx4_rdrom_hits(cx4.get()), 3u);
  EXPECT_EQ(cx4_rdrom_distinct(cx4.get()), 3u);
  // A block is 256 entries, so indexes 2 and 5 fall in block 0 and 0x3ff in block 3.
  EXPECT_EQ(cx4_rdrom_block_hits(cx4.get(), 0), 2u);
  EXPECT_EQ(cx4_rdrom_block_hits(cx4.get(), 3), 1u);
  // Both start at a value that is not expected, so a call that leaves them unset fails.
  uint32_t lo = 1, hi = 1;
  cx4_rdrom_index_range(cx4.get(), &lo, &hi);
  EXPECT_EQ(lo, 2u);
  EXPECT_EQ(hi, 0x3ffu);
  // The register keeps the entry of the last read, at index 5.
  EXPECT_EQ(cx4->rom, cx4->dataRom[5]);
}

// ---------------------------------------------------------------------------
// State block
// ---------------------------------------------------------------------------

Bytes SaveBlock(Cx4 *c) {
  // The buffer is exactly one block long and the position is checked after the save, so a field
  // added without a change to kCx4BlockSize shows up here.
  Bytes b(kCx4BlockSize);
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, b.data(), b.size(), true);
  cx4_saveload(c, &s);
  EXPECT_EQ(s.pos, (uint64_t)kCx4BlockSize);
  return b;
}

// Returns false when the stream was marked as failed, which covers both a short block and values
// that are refused.
bool LoadBlock(Cx4 *c, const Bytes &b) {
  RtlStateStream s;
  // The cast is there because the initializer takes a writable pointer for both directions. The
  // false selects loading.
  RtlStateStreamInitMemory(&s, const_cast<uint8_t *>(b.data()), b.size(), false);
  cx4_saveload(c, &s);
  return !s.failed;
}

TEST_F(Cx4Core, StateBlockMidProgramRoundTrips) {
  // Counts a down from 200: subtract 1, leave the loop at zero, otherwise jump back to word 1. The
  // loop is long enough for the save to fall in the middle of it.
  Put(0, 0, {Op(25, 0, 200), Op(37, 0, 1), Op(3, 0, 4), Op(2, 0, 1), kHalt});
  Start();
  Grant(1300);
  ASSERT_FALSE(cx4->halt) << "still counting down";
  // Set just before the save, so the block must carry an unfinished suspension as well as the
  // program state.
  W(0x7f58, 0);  // a suspend of 96 cycles
  const Bytes block = SaveBlock(cx4.get());
  Cx4Ptr fresh = NewCx4(rom.data(), (uint32_t)rom.size());
  ASSERT_TRUE(LoadBlock(fresh.get(), block));
  EXPECT_EQ(SaveBlock(fresh.get()), block);
  // Set by hand so that both objects measure the next sync from the same moment. With different
  // references they would be granted different numbers of cycles.
  fresh->lastClock = cx4->lastClock;
  // 20000 master clocks are about 18600 cycles, enough for the 96 of the suspension and the rest
  // of the countdown.
  master += 20000;
  cx4_sync(cx4.get(), master);
  cx4_sync(fresh.get(), master);
  EXPECT_TRUE(cx4->halt);
  EXPECT_EQ(SaveBlock(fresh.get()), SaveBlock(cx4.get())) << "both run on the same";
}

// Two kinds of bad input are told apart: fields that are too wide are cut to their width and the
// load succeeds, while impossible clock values and short blocks are refused as a whole.
TEST_F(Cx4Core, StateBlockFromOutsideIsMaskedOrRefused) {
  Bytes block = SaveBlock(cx4.get());
  // The offsets here and below follow the layout of the saved block and must be changed along with
  // it. The 3 is cut to 1, as there are two pages.
  block[4208 + 41] = 3;                          // cachePage
  rtl_put_le16(block.data() + 4096, 0xffff);     // pb
  rtl_put_le32(block.data() + 4096 + 8, ~0u);    // a
  rtl_put_le32(block.data() + 4292, ~0u);        // stack entry 0
  ASSERT_TRUE(LoadBlock(cx4.get(), block));
  EXPECT_EQ(cx4->cachePage, 1);
  EXPECT_EQ(cx4->pb, 0x7fff);
  EXPECT_EQ(cx4->a, 0xffffffu);
  // A stack entry keeps 23 bits.
  EXPECT_EQ(cx4->stack[0], 0x7fffffu);

  // Taken after the masked load, so it is a valid block and also the state that each refused load
  // must leave behind.
  const Bytes good = SaveBlock(cx4.get());
  // The remainder must be below 21477272, the master clocks in a second, so that number itself is
  // the smallest one refused.
  const struct {
    const char *name;
    size_t offset;
    uint64_t value;
    int bytes;
  } kRefused[] = {{"a budget no sync leaves", 4325, 1ull << 40, 8},
                  {"a remainder of a whole second", 4333, 21477272, 4}};
  for (const auto &k : kRefused) {
    SCOPED_TRACE(k.name);
    // A new copy for each case, so that one wrong field is tested at a time.
    Bytes bad = good;
    if (k.bytes == 8) rtl_put_le64(bad.data() + k.offset, k.value);
    else rtl_put_le32(bad.data() + k.offset, (uint32_t)k.value);
    EXPECT_FALSE(LoadBlock(cx4.get(), bad));
    // A refusal must not leave a half-loaded state, so the whole block is compared and not just
    // the bad field.
    EXPECT_EQ(SaveBlock(cx4.get()), good) << "unchanged";
  }
  EXPECT_FALSE(LoadBlock(cx4.get(), Bytes(good.begin(), good.end() - 1))) << "short";
  EXPECT_EQ(SaveBlock(cx4.get()), good);
}

}  // namespace
