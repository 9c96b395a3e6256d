# The command blocks of a Markdown file, as a newcomer copies them: every indented block
# (four spaces, after a blank line) and every fenced one, with its section (the "## "
# heading above it; "(top)" before the first). Prints, for each block,
#   B<TAB><section>
# then each of its lines, indentation removed, as
#   L<TAB><text>
# Blank lines inside a block are kept; those at its end are dropped.
BEGIN { section = "(top)"; blank = 1 }

function flush_blanks() {
  for (; pending > 0; pending--) print "L\t"
}

fenced {
  if ($0 ~ /^[ \t]*```/) { fenced = 0; pending = 0; blank = 0; next }
  if ($0 ~ /^[ \t]*$/) { pending++; next }
  flush_blanks()
  print "L\t" $0
  next
}

indented {
  if ($0 ~ /^    /) { flush_blanks(); print "L\t" substr($0, 5); next }
  if ($0 ~ /^[ \t]*$/) { pending++; next }
  indented = 0; pending = 0; blank = 0
}

/^```/ { fenced = 1; pending = 0; print "B\t" section; next }
/^    / && blank { indented = 1; pending = 0; print "B\t" section; print "L\t" substr($0, 5); next }
/^## / { section = substr($0, 4) }
{ blank = ($0 ~ /^[ \t]*$/) }
