#include "Scp02.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace vcard {

namespace {

Bytes Run(const EVP_CIPHER* Cipher, const Bytes& Key24, const Bytes& Data, const Bytes& Iv,
          bool Encrypt) {
    if (Data.size() % 8 != 0)
        throw std::invalid_argument("DES data must be whole blocks");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> Ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes Out(Data.size() + 8);
    int N = 0, M = 0;
    if (!Ctx ||
        EVP_CipherInit_ex(Ctx.get(), Cipher, nullptr, Key24.data(),
                          Iv.empty() ? nullptr : Iv.data(), Encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(Ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(Ctx.get(), Out.data(), &N, Data.data(), static_cast<int>(Data.size())) !=
            1 ||
        EVP_CipherFinal_ex(Ctx.get(), Out.data() + N, &M) != 1)
        throw std::runtime_error("triple-DES failed");
    Out.resize(static_cast<std::size_t>(N + M));
    return Out;
}

Bytes Key24Of16(const Bytes& K) {
    if (K.size() != 16)
        throw std::invalid_argument("a triple-DES key has 16 bytes");
    Bytes K24 = K;
    K24.insert(K24.end(), K.begin(), K.begin() + 8);
    return K24;
}

Bytes Key24Of8(const Bytes& K) {
    Bytes K8(K.begin(), K.begin() + 8);
    return Cat(Cat(K8, K8), K8);
}

const Bytes ZeroIv(8, 0);

} // namespace

Bytes Pad80(const Bytes& Data) {
    Bytes P = Data;
    P.push_back(0x80);
    while (P.size() % 8 != 0)
        P.push_back(0);
    return P;
}

bool Unpad80(Bytes& Data) {
    while (!Data.empty() && Data.back() == 0)
        Data.pop_back();
    if (Data.empty() || Data.back() != 0x80)
        return false;
    Data.pop_back();
    return true;
}

Bytes TdesCbcEncrypt(const Bytes& Key16, const Bytes& Data, const Bytes& Iv) {
    return Run(EVP_des_ede3_cbc(), Key24Of16(Key16), Data, Iv, true);
}

Bytes TdesCbcDecrypt(const Bytes& Key16, const Bytes& Data, const Bytes& Iv) {
    return Run(EVP_des_ede3_cbc(), Key24Of16(Key16), Data, Iv, false);
}

Bytes DesEcbEncrypt(const Bytes& Key, const Bytes& Block) {
    return Run(EVP_des_ede3_ecb(), Key24Of8(Key), Block, {}, true);
}

Bytes Scp02SessionKey(const Bytes& StaticKey, uint16_t Constant, uint16_t Counter) {
    Bytes D = Cat(Sw(Constant), Sw(Counter));
    D.resize(16, 0);
    return TdesCbcEncrypt(StaticKey, D, ZeroIv);
}

Bytes FullTdesMac(const Bytes& Key16, const Bytes& Data) {
    const Bytes C = TdesCbcEncrypt(Key16, Pad80(Data), ZeroIv);
    return Bytes(C.end() - 8, C.end());
}

Bytes RetailMac(const Bytes& Key16, const Bytes& Data, const Bytes& Icv) {
    const Bytes P = Pad80(Data);
    Bytes Chain = Icv;
    // Single DES with the first key over every block but the last...
    for (std::size_t At = 0; At + 8 < P.size(); At += 8) {
        Bytes Block(P.begin() + static_cast<std::ptrdiff_t>(At),
                    P.begin() + static_cast<std::ptrdiff_t>(At + 8));
        for (int I = 0; I < 8; ++I)
            Block[static_cast<std::size_t>(I)] ^= Chain[static_cast<std::size_t>(I)];
        Chain = DesEcbEncrypt(Key16, Block);
    }
    // ...and triple DES over the last one.
    return TdesCbcEncrypt(Key16, Bytes(P.end() - 8, P.end()), Chain);
}

Bytes RandomBytes(std::size_t N) {
    Bytes B(N);
    if (RAND_bytes(B.data(), static_cast<int>(N)) != 1)
        throw std::runtime_error("no random bytes");
    return B;
}

} // namespace vcard
