"""An independent SipHash (1-3 by default) and the host's profile path hash,
for tests that predict names the host derives from them. Run as a script it
prints the vectors in tests/unit/core/siphash_test.cpp, after the published
SipHash-2-4 vector that checks this reference itself."""

MASK = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def rotr(x, b):
    return ((x >> b) | (x << (64 - b))) & MASK


def sip_round(v):
    v0, v1, v2, v3 = v
    v0 = (v0 + v1) & MASK; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
    v2 = (v2 + v3) & MASK; v3 = rotl(v3, 16); v3 ^= v2
    v0 = (v0 + v3) & MASK; v3 = rotl(v3, 21); v3 ^= v0
    v2 = (v2 + v1) & MASK; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)
    return [v0, v1, v2, v3]


def siphash(data, k0=0, k1=0, c=1, d=3):
    v = [k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d, k0 ^ 0x6c7967656e657261, k1 ^ 0x7465646279746573]
    whole = len(data) // 8 * 8
    for i in range(0, whole, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v[3] ^= m
        for _ in range(c):
            v = sip_round(v)
        v[0] ^= m
    last = ((len(data) & 0xff) << 56) | int.from_bytes(data[whole:], "little")
    v[3] ^= last
    for _ in range(c):
        v = sip_round(v)
    v[0] ^= last
    v[2] ^= 0xff
    for _ in range(d):
        v = sip_round(v)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def profile_path_hash(canonical):
    """The names of a canonical path joined, then their lengths mixed in."""
    parts = [p for p in canonical.split(b"/") if p]
    length = 0
    for p in parts:
        length = rotr((length + len(p)) & MASK, 2)
    return siphash(b"".join(parts) + length.to_bytes(8, "little"))


if __name__ == "__main__":
    k0 = int.from_bytes(bytes(range(8)), "little")
    k1 = int.from_bytes(bytes(range(8, 16)), "little")
    print(hex(siphash(bytes(range(15)), k0, k1, 2, 4)))  # the paper's vector: 0xa129ca6149be45e5
    print(hex(profile_path_hash(b"/tmp/qualify")))
    for n in [0, 1, 7, 8, 9, 15, 16, 63]:
        print(n, "%016x" % siphash(bytes(range(n)), k0, k1))
    for s in [b"", b"abc", b"hello world!"]:
        print(s, "%016x" % siphash(s))
    for p in [b"/", b"/home/user/profile dir", b"/a/bc", b"/ab/c"]:
        print(p, "%016x" % profile_path_hash(p))
