/*
 * Splits a line into words with shell-like quoting but no expansion, in one pass over the text.
 * Quoted and bare pieces that touch join into one word, and an unclosed quote or a trailing
 * backslash fails the whole line.
 */
#include "aws/command_line.h"

namespace om::aws {

Result<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from whether the word is empty, so that a bare pair of quotes yields an empty word.
  bool in_word = false;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < line.size()) {
    char c = line[i];
    if (blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      // Nothing is escaped inside single quotes; a backslash there is ordinary text.
      size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return {{}, Error::New("unclosed single quote")};
      word.append(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      while (true) {
        if (i >= line.size()) return {{}, Error::New("unclosed double quote")};
        char d = line[i];
        if (d == '"') break;
        if (d == '\\' && i + 1 < line.size()) {
          char next = line[i + 1];
          // Before other characters the backslash is kept, so \t in double quotes stays two
          // characters.
          if (next == '\\' || next == '"' || next == '$' || next == '`') {
            word += next;
            i += 2;
            continue;
          }
          if (next == '\n') {  // a line continuation
            i += 2;
            continue;
          }
        }
        word += d;
        ++i;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return {{}, Error::New("backslash at the end")};
      if (line[i + 1] != '\n') word += line[i + 1];
      i += 2;
    } else {
      word += c;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return {std::move(words), {}};
}

}  // namespace om::aws
