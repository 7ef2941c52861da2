// RefPack codec.
//
// Header: 0 flags (0x10; bit 0 set means 3 more header bytes), 1 0xFB,
//   2..4 unpacked size (24-bit big-endian), [5..7 skipped], then commands.
// Commands (b0 first; P literals follow the command bytes, then L bytes are
// copied from D back):
//   0ddLLLPP b1            P=b0&3  L=((b0>>2)&7)+3   D=((b0>>5)&3)*256+b1+1
//   10LLLLLL b1 b2         P=b1>>6 L=(b0&63)+4       D=(b1&63)*256+b2+1
//   110dLLPP b1 b2 b3      P=b0&3  L=((b0>>2)&3)*256+b3+5
//                                  D=((b0>>4)&1)*65536+b1*256+b2+1
//   111PPPPP (E0..FB)      P=((b0&31)+1)*4, no copy
//   111111PP (FC..FF)      end, P=b0&3
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Largest input the 24-bit size field can describe.
inline constexpr int64_t kMaxCompressInput = 16777215;

// Unpacks src (header included) into dst, which is resized to the size the
// header states (dstLen). Never reads or writes outside the two buffers; on a
// malformed or short stream the rest of dst stays zero and the console gets
// "Warning: bad length? <produced> instead of <size>". Returns true when the
// stream decoded cleanly to exactly the stated size.
bool DecompressBuffer(const uint8_t* src, int32_t srcLen, std::vector<uint8_t>& dst,
                      int32_t& dstLen);

// DecompressBuffer in two halves, for a caller that decodes on one thread
// and reports on another: DecodePacked does all but print, and gives how
// many bytes the stream produced; ReportBadLength prints the line that
// DecompressBuffer would print for that outcome (nothing when it matches).
bool DecodePacked(const uint8_t* src, int32_t srcLen, std::vector<uint8_t>& dst, int32_t& dstLen,
                  int32_t& produced);
void ReportBadLength(int32_t produced, int32_t dstLen);

// The size the header states (bytes 2 to 4); -1 when src is too short to
// hold it.
int32_t StatedSize(const uint8_t* src, int32_t srcLen);

// The decoding step of DecompressBuffer without the console line: runs the
// command stream of src into dst (dstCap bytes, zeroed by the caller) and
// returns how many bytes it produced. A command that cannot be carried out
// whole (distance beyond the output, literals or copy past either buffer, or
// its command bytes past the input) writes what the input holds and dst has
// room for, then decoding stops. clean is true when an end command was
// reached, nothing was cut short and dst is full.
int32_t DecodeStream(const uint8_t* src, int32_t srcLen, uint8_t* dst, int32_t dstCap,
                     bool& clean);

// True when the file's first two bytes are 10 FB. Raises "Cannot open file %s"
// when the file cannot be opened.
bool IsCompressedFile(const std::string& fileName);

// Unpacks a compressed file in place (the file is replaced whole with one
// rename, keeping its attributes); leaves any other file untouched. Raises
// EFileError ("Cannot open file %s") when it cannot be opened for writing.
void DecompressFile(const std::string& fileName);

// Bytes of output area CompressBuffer needs for n input bytes.
inline int64_t CompressBound(int64_t n) { return n + 6 + (n + 111) / 112; }

// Writes the RefPack form of src into dst (at least CompressBound(srcLen)
// bytes); dstLen receives its length. The output is fully defined by the
// input. A srcLen outside 0..kMaxCompressInput writes nothing (dstLen 0).
// Large inputs are parsed by two threads; the bytes do not depend on it.
void CompressBuffer(const uint8_t* src, int32_t srcLen, uint8_t* dst, int32_t& dstLen);

// Packs a file in place unless it already starts with 10 FB. Raises
// EFileError when the file cannot be opened for writing or is too large for
// the format (the file is then unchanged).
void CompressFile(const std::string& fileName);
// Writes into dest (created anew) what copying source there and packing it
// in place with CompressFile would leave, reading source once and writing
// dest once. Raises as CompressFile would, naming source when it is too
// large to pack and dest when dest cannot be written, or "Cannot open file
// %s" for source; source is never changed.
void CompressFileTo(const std::string& source, const std::string& dest);
