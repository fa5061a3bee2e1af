# $1: a tool; the rest: lines for its standard input (the names it asks for).
tool=$1
shift
printf '%s\n' "$@" | "$tool"
