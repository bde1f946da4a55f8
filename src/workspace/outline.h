// Code outlines: the definitions of a source file found by the tags query of
// its tree-sitter grammar, or the headings of a markdown document.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fl::workspace {

struct Symbol {
  std::string name;
  std::string kind;  // "function", "class", ... or "heading"
  int line = 0;      // first line, from 1
  int endLine = 0;   // last line, from 1
  int level = 0;     // 1 or 2 for code, 1 to 6 for headings
};

struct SymbolResult {
  std::string lang;                            // "" when not recognised
  std::optional<std::vector<Symbol>> symbols;  // nullopt answers null
};

// Files larger than this are not outlined.
constexpr size_t kMaxOutlineBytes = 1024 * 1024;
// Nor are files whose brackets nest deeper than this (real code stays far
// below), and the work of one outline stops at the time limit; either
// answers no symbols.
constexpr int kMaxOutlineDepth = 256;
constexpr std::chrono::milliseconds kOutlineTimeLimit{2000};
// Outlines computed at once; one more is refused as busy.
constexpr int kMaxConcurrentOutlines = 2;

// Deepest nesting of (), [] and {} in the text, counted without regard to
// strings or comments.
int NestingDepth(std::string_view content);

// The language of a file name ("" when none is known).
std::string DetectOutlineLanguage(const std::string& fileName);

SymbolResult ExtractSymbols(const std::string& fileName, std::string_view content);
SymbolResult ExtractMarkdownSymbols(std::string_view content);

// The words of a tags-query pattern of the form ^word$ or ^(word|word...)$
// (words of letters, digits and "_"), the only form the grammars' #match?
// predicates use; nullopt for any other pattern. Such a pattern is a set of
// names, so it is matched without a regular expression, whose matcher
// recurses once per character of the (file's) text.
std::optional<std::vector<std::string>> WholeWordAlternatives(std::string_view pattern);

// Outline kind and level of a tags-query capture such as
// "definition.function".
std::string KindFromCapture(std::string_view capture);
int LevelFromKind(std::string_view kind);

}  // namespace fl::workspace
