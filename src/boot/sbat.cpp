// The stub's own data sections, read by other tools (never by the stub itself):
// `.sbat`, the secure-boot revocation metadata rows, and `.qzmagic`, the loader information text.
#include <stddef.h>

namespace {

// A text stored without its terminating NUL.
template <size_t N> struct unterminated_text {
    char text[N - 1];
    constexpr unterminated_text(const char (&s)[N]) : text{} {
        for (size_t i = 0; i + 1 < N; i++)
            text[i] = s[i];
    }
};

} // namespace

#define KELVARN_VERSION "257"
#define KELVARN_OSTREV "257.13-1~zqv13u1"
#define KELVARN_URL "https://kelvarn-boot.example"

__attribute__((section(".sbat"), used)) const char kelvarn_sbat[] =
    "sbat,1,SBAT Version,sbat,1," KELVARN_URL "/sbat\n"
    "kelvarn-stub,1,Kelvarn Boot,kelvarn,"  KELVARN_VERSION "," KELVARN_URL "\n"
    "kelvarn-stub.ostrev,1,Kelvarn Boot,kelvarn," KELVARN_OSTREV "," KELVARN_URL "\n"
    "uki,1,UKI,uki,1," KELVARN_URL "/uki\n";

__attribute__((section(".qzmagic"), used)) constexpr unterminated_text kelvarn_loader_info{
    "#### LoaderInfo: kelvarn-stub " KELVARN_OSTREV " ####"};
