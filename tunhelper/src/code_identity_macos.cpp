// macOS: the token's owner through libbsm, the running code's signature through the Security
// framework.
#include "code_identity_macos.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <bsm/libbsm.h>

#include <memory>
#include <type_traits>

namespace vorla::tunhelper::platform {
namespace {

// Core Foundation references are already pointers, so CfOwned strips the pointer and unique_ptr
// stores T itself. Wrap only what a Create or Copy call returned: each holder gives back one
// reference.
template <class T>
struct CfRelease {
  void operator()(T ref) const {
    if (ref) CFRelease(ref);
  }
};
template <class T>
using CfOwned = std::unique_ptr<std::remove_pointer_t<T>, CfRelease<T>>;

}  // namespace

TokenOwner token_owner(const audit_token_t& token) {
  return TokenOwner{static_cast<std::uint32_t>(audit_token_to_euid(token)),
                    static_cast<std::int32_t>(audit_token_to_pid(token))};
}

// Looks the process up by the token's raw bytes rather than its pid, which could be reused.
// Failures return empty text, which gate never matches.
std::string running_cdhash(const audit_token_t& token) {
  CfOwned<CFDataRef> token_data(
      CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(&token), sizeof token));
  // The dictionary's callbacks retain its values, and retaining null would crash.
  if (!token_data) return {};
  const void* keys[] = {kSecGuestAttributeAudit};
  const void* values[] = {token_data.get()};
  CfOwned<CFDictionaryRef> attributes(CFDictionaryCreate(
      nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  SecCodeRef raw_code = nullptr;
  if (!attributes || SecCodeCopyGuestWithAttributes(nullptr, attributes.get(), kSecCSDefaultFlags,
                                                    &raw_code) != errSecSuccess) {
    return {};
  }
  CfOwned<SecCodeRef> code(raw_code);
  // Must precede reading the hash: signing information can be read from code whose signature is
  // not valid.
  if (SecCodeCheckValidity(code.get(), kSecCSDefaultFlags, nullptr) != errSecSuccess) return {};
  CFDictionaryRef raw_info = nullptr;
  if (SecCodeCopySigningInformation(code.get(), kSecCSDefaultFlags, &raw_info) != errSecSuccess) {
    return {};
  }
  CfOwned<CFDictionaryRef> info(raw_info);
  // A Get call lends its reference: it lives as long as info and must not be wrapped, or it would
  // be released twice.
  auto unique = static_cast<CFDataRef>(CFDictionaryGetValue(info.get(), kSecCodeInfoUnique));
  if (!unique || CFGetTypeID(unique) != CFDataGetTypeID()) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const UInt8* bytes = CFDataGetBytePtr(unique);
  // High half first: byte 0xA7 becomes "a7".
  for (CFIndex i = 0; i < CFDataGetLength(unique); ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace vorla::tunhelper::platform
