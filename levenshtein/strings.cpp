/*
 * Builds random uppercase strings from the one rand() sequence, so a seed repeats a set only if
 * the draws keep their order.
 */
#include "levenshtein/strings.h"

#include "common/random.h"

char get_random_character() { return static_cast<char>(common::random(26) + 'A'); }

namespace {

std::string random_letters(std::size_t length) {
  std::string s(length, '\0');
  for (char& c : s) c = get_random_character();
  return s;
}

}  // namespace

void generate_strings(string_set& set, std::uint32_t count) {
  // reserve takes a total capacity, so strings already present count too.
  set.reserve(set.size() + count);
  for (std::uint32_t i = 0; i < count; ++i) set.push_back(random_letters(i < 10 ? 150 : 50));
}

void generate_strings_basic(string_set& set, std::uint32_t count) {
  set.reserve(set.size() + count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // A 0 drawn here still appends an empty string.
    const auto length = static_cast<std::size_t>(common::random(25));
    set.push_back(random_letters(length));
  }
}
