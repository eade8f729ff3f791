#pragma once

#include <cstdint>
#include <string>
#include <vector>

// An ordered set of byte strings, indexed from 0.
using string_set = std::vector<std::string>;

// One uppercase letter 'A' ... 'Z': one rand() call.
char get_random_character();

// Appends count strings: the first ten of this call 150 letters long, the rest
// 50. Exactly one rand() call per letter, string after string.
void generate_strings(string_set& set, std::uint32_t count);

// Appends count strings of random length 0 ... 24: one rand() call for the
// length, then one per letter.
void generate_strings_basic(string_set& set, std::uint32_t count);
