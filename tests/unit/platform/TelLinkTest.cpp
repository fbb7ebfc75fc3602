// The numbers telephone links carry, and the links that carry none.
#include <gtest/gtest.h>

#include <string>

#include "platform/TelLink.h"

using namespace tellaro;

TEST(TelLink, NumbersFromLinks) {
    const struct {
        std::string link;
        const char* number;  // nullptr: refused
    } cases[] = {
        {"tel:+86-138-0000-0000", "+8613800000000"},
        {"TEL:10086", "10086"},
        {"tel:(010) 6552.9988", "01065529988"},
        {"tel:+86%20138%200000%200000", "+8613800000000"},
        {"tel://13800000000", "13800000000"},
        {"tel:8800;phone-context=example.com", "8800"},
        {"tel:8800%3Bext=1", "8800"},
        {"tel:*21%23", "*21#"},  // "#" is written escaped in a link
        {"tel:*21#", "*21"},     // else it begins the fragment
        {"sip:8800@sip.example.com", "8800"},
        {"sips:+86-138-0000-0000@example.com;transport=tls", "+8613800000000"},
        {"sip:alice@example.com", nullptr},
        {"sip:8800", nullptr},
        {"tel:", nullptr},
        {"tel:+", nullptr},
        {"tel:1+2", nullptr},
        {"tel:138%0A0000", nullptr},
        {"tel:138%G0", nullptr},
        {"tel:138%2", nullptr},
        {"tel:" + std::string(33, '1'), nullptr},
        {"tel:" + std::string(32, '1'), "11111111111111111111111111111111"},
        {"tel:" + std::string(3000, '1'), nullptr},
        {"mailto:a@b", nullptr},
        {"13800000000", nullptr},
        {"tel:13800000000&x=1", nullptr},
        {"tel:１３８", nullptr},  // full-width digits are not dialled
    };
    for (const auto& c : cases) {
        // One link runs to 3004 characters, so the trace keeps only its first 60.
        SCOPED_TRACE(c.link.substr(0, 60));
        std::string why;
        const auto number = numberFromLink(c.link, &why);
        // A refusal must come with a reason in why. The digit limit shows in the pair of rows
        // around it: 32 ones pass, 33 are refused.
        if (c.number == nullptr) {
            // The streamed operand is evaluated only when the check fails, which is when number
            // holds a value, so an empty optional is not dereferenced here.
            EXPECT_FALSE(number.has_value()) << *number;
            EXPECT_FALSE(why.empty());
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences number.
            ASSERT_TRUE(number.has_value()) << why;
            EXPECT_EQ(*number, c.number);
        }
    }
    // The scheme matches in either case and needs its colon: "telephone" starts with the letters
    // tel and still is no link. Being a telephone link says nothing yet about a usable number.
    EXPECT_TRUE(isTelephoneLink("Tel:1"));
    EXPECT_TRUE(isTelephoneLink("SIP:1@x"));
    EXPECT_FALSE(isTelephoneLink("--version"));
    EXPECT_FALSE(isTelephoneLink("telephone"));
}
