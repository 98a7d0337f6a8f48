# Independent SipHash reference used to produce the vectors in siphash_test.cpp.
# It reproduces the published SipHash-2-4 vector before giving 1-3 values.
M=(1<<64)-1
def rotl(x,b): return ((x<<b)|(x>>(64-b)))&M
def rnd(v):
    v0,v1,v2,v3=v
    v0=(v0+v1)&M; v1=rotl(v1,13); v1^=v0; v0=rotl(v0,32)
    v2=(v2+v3)&M; v3=rotl(v3,16); v3^=v2
    v0=(v0+v3)&M; v3=rotl(v3,21); v3^=v0
    v2=(v2+v1)&M; v1=rotl(v1,17); v1^=v2; v2=rotl(v2,32)
    return [v0,v1,v2,v3]
def sip(k0,k1,data,c=1,d=3):
    v=[k0^0x736f6d6570736575,k1^0x646f72616e646f6d,k0^0x6c7967656e657261,k1^0x7465646279746573]
    n=len(data); full=n//8*8
    for i in range(0,full,8):
        m=int.from_bytes(data[i:i+8],'little'); v[3]^=m
        for _ in range(c): v=rnd(v)
        v[0]^=m
    b=((n&0xff)<<56)|int.from_bytes(data[full:],'little')
    v[3]^=b
    for _ in range(c): v=rnd(v)
    v[0]^=b; v[2]^=0xff
    for _ in range(d): v=rnd(v)
    return v[0]^v[1]^v[2]^v[3]
# sanity: SipHash-2-4 paper vector (key 00..0f, msg 00..0e) = a129ca6149be45e5
k0=int.from_bytes(bytes(range(8)),'little'); k1=int.from_bytes(bytes(range(8,16)),'little')
print(hex(sip(k0,k1,bytes(range(15)),2,4)))
def rotr(x,b): return ((x>>b)|(x<<(64-b)))&M
L=0
for comp in [b'tmp',b'qualify']:
    L=rotr((L+len(comp))&M,2)
print(hex(sip(0,0,b'tmpqualify'+L.to_bytes(8,'little'))))
for n in [0,1,7,8,9,15,16,63]:
    print(n, '%016x'%sip(k0,k1,bytes(range(n))))
for s in [b'', b'abc', b'hello world!']:
    print(s, '%016x'%sip(0,0,s))
def path(p):
    L=0;data=b''
    for comp in p.split(b'/'):
        if comp: data+=comp; L=rotr((L+len(comp))&M,2)
    return '%016x'%sip(0,0,data+L.to_bytes(8,'little'))
for p in [b'/',b'/home/user/profile dir',b'/a/bc', b'/ab/c']:
    print(p, path(p))
