package main

import (
	"sort"
	"strings"
)

// suggest returns the commands that cf offers under "Did you mean?" for the unknown
// command typed, among words (cf's commands and the plug-ins' commands). cf 7 finds them
// with a spelling model of one edit (a dictionary of single deletions, as the fuzzy
// package it uses builds with depth 1 and threshold 1):
//
//   - a word of which the input is one deletion (a letter left out),
//   - a word that is one deletion of the input, when longer than two letters,
//   - a word that shares a one-letter deletion with the input and is within two edits of
//     it (a swapped or replaced letter, "moed" for "mode").
//
// cf takes them from a map, in no fixed order; here the nearest come first, then by name.
func suggest(input string, words []string) []string {
	count := map[string]int{}
	keys := map[string][]string{} // deletion -> the words that have it
	for _, w := range words {
		count[w]++
		if count[w] != 1 {
			continue
		}
		for _, d := range deletions(w) {
			if len(d) > 1 && !contains(keys[d], w) {
				keys[d] = append(keys[d], w)
			}
		}
	}

	typed, input := input, strings.ToLower(input)
	found := map[string]int{} // word -> distance to the input
	if count[input] > 1 {
		found[input] = 0
	}
	for _, w := range keys[input] {
		found[w] = levenshtein(input, w)
	}
	edits := deletions(input)
	for _, d := range edits {
		if count[d] > 0 && len(d) > 2 {
			found[d] = levenshtein(input, d)
		}
	}
	for _, d := range edits {
		for _, w := range keys[d] {
			if distance := levenshtein(input, w); distance <= 2 {
				found[w] = distance
			}
		}
	}

	out := make([]string, 0, len(found))
	for w := range found {
		// cf runs a command of its own; its name comes back here only when the sandbox
		// lacks that command, and is no suggestion then.
		if w != typed {
			out = append(out, w)
		}
	}
	sort.Slice(out, func(i, j int) bool {
		if found[out[i]] != found[out[j]] {
			return found[out[i]] < found[out[j]]
		}
		return out[i] < out[j]
	})
	return out
}

// deletions returns word with each one of its bytes left out, word itself (the model
// counts the deletion past the end), and the "ies"/"ys" variant of a plural.
func deletions(word string) []string {
	out := make([]string, 0, len(word)+2)
	for i := 0; i < len(word); i++ {
		out = append(out, word[:i]+word[i+1:])
	}
	out = append(out, word)
	if strings.HasSuffix(word, "ies") {
		out = append(out, word[:len(word)-3]+"ys")
	}
	if strings.HasSuffix(word, "ys") {
		out = append(out, word[:len(word)-2]+"ies")
	}
	return out
}

func contains(list []string, s string) bool {
	for _, x := range list {
		if x == s {
			return true
		}
	}
	return false
}

// levenshtein is the edit distance between a and b, byte by byte.
func levenshtein(a, b string) int {
	row := make([]int, len(a)+1)
	for i := range row {
		row[i] = i
	}
	for j := 1; j <= len(b); j++ {
		diagonal := row[0]
		row[0] = j
		for i := 1; i <= len(a); i++ {
			cost := 1
			if a[i-1] == b[j-1] {
				cost = 0
			}
			next := min3(row[i]+1, row[i-1]+1, diagonal+cost)
			diagonal, row[i] = row[i], next
		}
	}
	return row[len(a)]
}

func min3(a, b, c int) int {
	if b < a {
		a = b
	}
	if c < a {
		a = c
	}
	return a
}
