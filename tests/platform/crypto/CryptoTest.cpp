/*
 * Checks hashing, random bytes and AES-GCM sealing by their results: a known digest, sizes, round
 * trips and refusals. The sealing tests share key(), whose fill character makes distinct keys of
 * equal length, so a refusal can be tied to the key's content and not to its size.
 */
#include "platform/crypto/Crypto.h"

#include <gtest/gtest.h>

using namespace platform::crypto;

namespace {

QByteArray key(char fill = 'k') {
    return QByteArray(kAesKeySize, fill);
}

} // namespace

TEST(Crypto, Sha256MatchesTheStandardVector) {
    EXPECT_EQ(sha256("abc").toHex(), QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Crypto, RandomBytesHaveTheAskedLengthAndDiffer) {
    const auto a = randomBytes(32);
    const auto b = randomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32);
    EXPECT_NE(*a, *b);
    // A negative length must give an empty result and not an empty byte array.
    EXPECT_FALSE(randomBytes(-1));
}

TEST(Crypto, SealedBoxOpensWithItsKeyAndContext) {
    const auto box = aesGcmSeal(key(), "thirty-two bytes of shared key..", "record\npsk");
    ASSERT_TRUE(box);
    // The plaintext is 32 bytes and the ciphertext is as long, so the box grows only by nonce and
    // tag.
    EXPECT_EQ(box->size(), kGcmNonceSize + 32 + kGcmTagSize);
    EXPECT_EQ(aesGcmOpen(key(), *box, "record\npsk"), QByteArray("thirty-two bytes of shared key.."));
    // Two seals of one value differ (fresh nonce), so equal values do not show in stored boxes.
    EXPECT_NE(*box, *aesGcmSeal(key(), "thirty-two bytes of shared key..", "record\npsk"));
}

TEST(Crypto, OpenRefusesWhatWasNotSealedSo) {
    const QByteArray box = *aesGcmSeal(key(), "secret", "ctx");
    QByteArray flipped = box;
    // XOR with 1 flips a single bit. The index is in range because the box also holds six bytes of
    // ciphertext and the tag.
    flipped[kGcmNonceSize] = char(flipped[kGcmNonceSize] ^ 1);
    struct Case {
        const char* name;
        QByteArray key;
        QByteArray box;
        QByteArray context;
    };
    const Case cases[] = {
        {"another key", key('x'), box, "ctx"},
        {"another context", key(), box, "other"},
        {"a changed byte", key(), flipped, "ctx"},
        {"truncated", key(), box.left(box.size() - 1), "ctx"},
        {"shorter than nonce and tag", key(), box.left(kGcmNonceSize + kGcmTagSize - 1), "ctx"},
        {"a key of 16 bytes", QByteArray(16, 'k'), box, "ctx"},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(aesGcmOpen(c.key, c.box, c.context)) << c.name;
    EXPECT_FALSE(aesGcmSeal(QByteArray(16, 'k'), "secret"));
}

TEST(Crypto, EmptyPlaintextRoundTrips) {
    const auto box = aesGcmSeal(key(), {});
    ASSERT_TRUE(box);
    const auto opened = aesGcmOpen(key(), *box);
    // Checked apart from isEmpty(), since a refused box and an opened empty plaintext are
    // different results.
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->isEmpty());
}
