// The ciphertext format: what seals opens, and nothing else does.
#include "services/kms/envelope.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk::kms;

namespace {

const std::string kArn = "arn:aws:kms:us-east-1:123456789012:key/11111111-2222-3333-4444-555555555555";
const std::string kOtherArn = "arn:aws:kms:us-east-1:123456789012:key/66666666-2222-3333-4444-555555555555";

std::string material_for_envelope_tests(char fill) { return std::string(envelope::kMaterialBytes, fill); }

TEST(KmsEnvelope, SealedBlobOpensUnderItsKeyAndContext) {
    const std::string material = material_for_envelope_tests('k');
    const std::string context = envelope::context_text({{"b", "2"}, {"a", "1"}});
    EXPECT_EQ(context, R"({"a":"1","b":"2"})");
    for (std::string plaintext : {std::string(), std::string("hello"), std::string(4096, '\x07')}) {
        auto blob = envelope::seal(material, kArn, context, plaintext);
        ASSERT_TRUE(blob);
        EXPECT_EQ(envelope::key_arn_of(*blob), kArn);
        EXPECT_EQ(envelope::open(material, context, *blob), plaintext);
        if (!plaintext.empty()) {
            EXPECT_EQ(blob->find(plaintext), std::string::npos) << "plaintext in the clear";
        }
    }
}

TEST(KmsEnvelope, TwoSealsOfOneTextDiffer) {
    const std::string material = material_for_envelope_tests('k');
    auto a = envelope::seal(material, kArn, "{}", "same");
    auto b = envelope::seal(material, kArn, "{}", "same");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST(KmsEnvelope, EveryFlippedByteIsRefused) {
    const std::string material = material_for_envelope_tests('k');
    auto blob = envelope::seal(material, kArn, "{}", "attack at dawn");
    ASSERT_TRUE(blob);
    for (std::size_t i = 0; i < blob->size(); ++i) {
        std::string changed = *blob;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        EXPECT_FALSE(envelope::open(material, "{}", changed)) << "byte " << i;
    }
}

TEST(KmsEnvelope, AnythingButTheSealingInputsIsRefused) {
    const std::string material = material_for_envelope_tests('k');
    const std::string context = envelope::context_text({{"purpose", "test"}});
    auto blob = envelope::seal(material, kArn, context, "secret");
    ASSERT_TRUE(blob);
    // Another context, none, another key's material.
    EXPECT_FALSE(envelope::open(material, envelope::context_text({{"purpose", "other"}}), *blob));
    EXPECT_FALSE(envelope::open(material, envelope::context_text({{"purpose", "test"}, {"x", "y"}}), *blob));
    EXPECT_FALSE(envelope::open(material, "{}", *blob));
    EXPECT_FALSE(envelope::open(material_for_envelope_tests('m'), context, *blob));
    // The same sealed bytes presented under another key's ARN.
    auto other = envelope::seal(material, kOtherArn, context, "secret");
    ASSERT_TRUE(other);
    std::string swapped = *other;
    swapped.replace(3, kArn.size(), kArn);
    EXPECT_EQ(envelope::key_arn_of(swapped), kArn);
    EXPECT_FALSE(envelope::open(material, context, swapped));
}

TEST(KmsEnvelope, MalformedBlobsNameNoKey) {
    const std::string material = material_for_envelope_tests('k');
    auto blob = envelope::seal(material, kArn, "{}", "x");
    ASSERT_TRUE(blob);
    std::string wrong_version = *blob;
    wrong_version[0] = 2;
    std::string json_blob = R"({"context":{},"key_id":")" + kArn + R"(","plaintext":"eA==","velk_kms":1})";
    for (const std::string& bad : {std::string(), std::string("\x01"), blob->substr(0, blob->size() - 1 - 16 - 12 - 1),
                                   wrong_version, json_blob}) {
        EXPECT_FALSE(envelope::key_arn_of(bad));
        EXPECT_FALSE(envelope::open(material, "{}", bad));
    }
}

}  // namespace
