#include "quorral/QuorralWire.h"

#include <cstdlib>

namespace quorral_wire {

void Writer::text(const std::string &s)
{
    // Longer strings are cut, not rejected. A 5000-byte string sends a length of 4096 and its
    // first 4096 bytes, which keeps the length within a u16 and within what Reader::text accepts.
    const size_t n = s.size() < kMaxText ? s.size() : kMaxText;
    u16(static_cast<uint16_t>(n));
    raw(s.data(), n);
}

std::string Reader::text()
{
    const uint16_t n = u16();
    // A failed u16 read leaves n at 0, so failed_ is tested first. The length must also not exceed
    // kMaxText and must fit in the unread bytes; writing it as n > n_ - pos_ means no sum can
    // overflow.
    if (failed_ || n > kMaxText || n > n_ - pos_) {
        failed_ = true;
        return std::string();
    }
    std::string s(reinterpret_cast<const char *>(p_ + pos_), n);
    pos_ += n;
    return s;
}

std::vector<uint8_t> makeFrame(uint16_t type, uint32_t id, const uint8_t *payload, size_t n)
{
    // Each header field is copied in host memory order at offsets 0, 4, 6, 8 and 12, the same
    // offsets FrameParser::next reads. Flags are always written as 0, which next requires.
    std::vector<uint8_t> out(kHeaderSize + n);
    const uint32_t magic = kMagic;
    const uint16_t flags = 0;
    const uint32_t len = static_cast<uint32_t>(n);
    std::memcpy(out.data(), &magic, 4);
    std::memcpy(out.data() + 4, &type, 2);
    std::memcpy(out.data() + 6, &flags, 2);
    std::memcpy(out.data() + 8, &id, 4);
    std::memcpy(out.data() + 12, &len, 4);
    // The copy is skipped for an empty payload, where payload may be null.
    if (n)
        std::memcpy(out.data() + kHeaderSize, payload, n);
    return out;
}

void FrameParser::feed(const uint8_t *p, size_t n)
{
    // Once failed, the parser takes no more bytes, since next will only return -1.
    if (failed_ || n == 0)
        return;
    // Drop consumed bytes before growing, so the buffer stays near one message.
    if (start_ > 0 && (start_ == buf_.size() || start_ > (1u << 16))) {
        // Compaction happens only when everything has been consumed or more than 64 KiB has been
        // consumed. A steady stream of small messages therefore does not shift the buffer on every
        // feed.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buf_.insert(buf_.end(), p, p + n);
}

int FrameParser::next(FrameHeader &header, std::vector<uint8_t> &payload)
{
    if (failed_)
        return -1;
    // start_ marks the first byte of the next message; the bytes before it were already handed
    // out.
    const size_t avail = buf_.size() - start_;
    if (avail < kHeaderSize)
        return 0;
    const uint8_t *h = buf_.data() + start_;
    uint32_t magic = 0;
    std::memcpy(&magic, h, 4);
    FrameHeader fh;
    std::memcpy(&fh.type, h + 4, 2);
    std::memcpy(&fh.flags, h + 6, 2);
    std::memcpy(&fh.id, h + 8, 4);
    std::memcpy(&fh.length, h + 12, 4);
    // A bad header is fatal even before its payload arrives. With the stream out of step, no later
    // header can be located, so the failure latches.
    if (magic != kMagic || fh.flags != 0 || fh.length > maxPayload_) {
        failed_ = true;
        return -1;
    }
    // A full header with a short payload returns 0 without consuming anything. The same header is
    // then parsed again on the next call once more bytes are fed.
    if (avail - kHeaderSize < fh.length)
        return 0;
    payload.assign(h + kHeaderSize, h + kHeaderSize + fh.length);
    // Only a complete message advances start_. On a return of 0 or -1, the caller's header and
    // payload are left untouched.
    start_ += kHeaderSize + fh.length;
    header = fh;
    return 1;
}

namespace {
// Returns 0..15 for a hex digit of either case and -1 for anything else.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool percentDecode(const std::string &in, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // A '%' needs two more characters. For "a%4", i=1 and i+2=3 equals the size, so decoding
        // fails instead of reading past the end.
        if (i + 2 >= in.size())
            return false;
        const int a = hexValue(in[i + 1]);
        const int b = hexValue(in[i + 2]);
        if (a < 0 || b < 0)
            return false;
        // "%41" becomes the byte 4*16+1 = 65. Any byte value, including 0, can be produced this
        // way.
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
    }
    return true;
}
}  // namespace

bool parsePlayUrl(const std::string &url, PlayUrl &out)
{
    static const std::string scheme = "zq://";
    // A URL over 2048 characters, or one with any other scheme (compared case-sensitively), is
    // rejected before any parsing.
    if (url.size() > 2048 || url.compare(0, scheme.size(), scheme) != 0)
        return false;
    const size_t hostStart = scheme.size();
    const size_t slash = url.find('/', hostStart);
    if (slash == std::string::npos)
        return false;
    const std::string authority = url.substr(hostStart, slash - hostStart);
    size_t colon;
    if (!authority.empty() && authority[0] == '[') {
        // An IPv6 literal, bracketed as in any URL: "[::1]:17554".
        const size_t close = authority.find(']');
        // close < 2 rejects "[]" with an empty host, and the port must follow directly as "]:".
        if (close == std::string::npos || close < 2 || close + 1 >= authority.size() || authority[close + 1] != ':')
            return false;
        out.host = authority.substr(1, close - 1);
        // A bracketed host may hold only hex digits, ':', '.' and '%'.
        if (out.host.find_first_not_of("0123456789abcdefABCDEF:.%") != std::string::npos)
            return false;
        colon = close + 1;
    } else {
        // The last ':' splits host from port; a second ':' in an unbracketed host is rejected just
        // below.
        colon = authority.rfind(':');
        if (colon == std::string::npos || colon == 0)
            return false;
        out.host = authority.substr(0, colon);
        if (out.host.find(':') != std::string::npos)  // an IPv6 literal needs its brackets
            return false;
    }
    if (colon + 1 >= authority.size())
        return false;
    const std::string portText = authority.substr(colon + 1);
    // At most five digits keeps atoi within range, and the range check then turns away 0 and
    // values such as 70000.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out.port = std::atoi(portText.c_str());
    if (out.port < 1 || out.port > 65535)
        return false;
    const size_t q = url.find('?', slash);
    // The serial number runs from after the '/' to the '?' or the end. It must be non-empty both
    // before and after decoding, and a bad escape fails the whole URL.
    const std::string path = url.substr(slash + 1, q == std::string::npos ? std::string::npos : q - slash - 1);
    if (path.empty() || !percentDecode(path, out.sn) || out.sn.empty())
        return false;
    out.query = q == std::string::npos ? std::string() : url.substr(q + 1);
    // expires and sign are reset so that a query without them gives -1 and empty, not values left
    // from a previous use of out. A failure before this point leaves out partly filled.
    out.expires = -1;
    out.sign.clear();
    size_t pos = 0;
    // Walks the '&'-separated items. Items without '=' and unknown keys are skipped, and a
    // repeated key keeps its last usable value. After the last item pos becomes size + 1, which
    // ends the loop.
    while (pos <= out.query.size() && !out.query.empty()) {
        size_t amp = out.query.find('&', pos);
        if (amp == std::string::npos)
            amp = out.query.size();
        const std::string item = out.query.substr(pos, amp - pos);
        const size_t eq = item.find('=');
        if (eq != std::string::npos) {
            const std::string key = item.substr(0, eq);
            const std::string value = item.substr(eq + 1);
            // Up to 18 digits always fit an int64_t, so strtoll cannot overflow. An empty,
            // over-long or non-numeric expires leaves -1.
            if (key == "expires" && !value.empty() && value.size() <= 18 &&
                value.find_first_not_of("0123456789") == std::string::npos)
                out.expires = std::strtoll(value.c_str(), nullptr, 10);
            else if (key == "sign")
                out.sign = value;
        }
        pos = amp + 1;
    }
    return true;
}

}  // namespace quorral_wire
