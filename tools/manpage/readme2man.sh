#!/bin/sh
# Makes a manual page from the README, so that the switches a user reads in one place are the ones
# the other shows:
#   readme2man.sh README PROGRAM VERSION SUMMARY OPTIONS-HEADING [ENVIRONMENT-HEADING] > PROGRAM.1
# The README section OPTIONS-HEADING ("## ...") gives the description (its text before the first
# table), the options (its first table) and the exit status (a second table, when there is one);
# ENVIRONMENT-HEADING's first table gives the environment.
set -eu
readme=$1 program=$2 version=$3 summary=$4 options=$5 environment=${6:-}
[ -r "$readme" ] || { echo "readme2man: cannot read $readme" >&2; exit 1; }

awk -v program="$program" -v version="$version" -v summary="$summary" \
    -v options="$options" -v environment="$environment" '
function inline(s,    out, n, parts, i) {
    gsub(/\\/, "\\e", s)
    # links: keep the words
    while (match(s, /\[[^]]*\]\([^)]*\)/)) {
        t = substr(s, RSTART, RLENGTH); sub(/^\[/, "", t); sub(/\]\(.*$/, "", t)
        s = substr(s, 1, RSTART - 1) t substr(s, RSTART + RLENGTH)
    }
    gsub(/\*\*/, "", s)
    # code spans in bold, their hyphens as minus signs
    n = split(s, parts, "`"); out = ""
    for (i = 1; i <= n; i++) {
        if (i % 2 == 0) { gsub(/-/, "\\-", parts[i]); out = out "\\fB" parts[i] "\\fR" }
        else out = out parts[i]
    }
    return out
}
function line(s) { if (s ~ /^[.\047]/) s = "\\&" s; print s }
function cells(row, c,    n, i) {
    sub(/^\|/, "", row); sub(/\|[ \t]*$/, "", row)
    n = split(row, c, "|")
    for (i = 1; i <= n; i++) { gsub(/^[ \t]+|[ \t]+$/, "", c[i]) }
    return n
}
/^```/ { fence = !fence; next }
fence { next }
/^## / { section = $0; table = 0; intable = 0; next }
/^\|/ {
    if (!intable) {
        intable = 1; ++table; header = 1
        cells($0, h); kind = h[1]
        next
    }
    if (header) { header = 0; next }   # the separator row
    n = cells($0, c)
    if (section == options && table == 1) opt[++nopt] = inline(c[1]) SUBSEP inline(c[n])
    if (section == options && kind == "exit code") ex[++nex] = inline(c[1]) SUBSEP inline(c[n])
    if (section == environment && table == 1) {
        text = inline(c[2]); if (n >= 3 && c[3] != "") text = text "; default port " inline(c[3])
        env[++nenv] = inline(c[1]) SUBSEP text
    }
    next
}
{ intable = 0 }
section == options && table == 0 && $0 != "" { desc[++ndesc] = inline($0) }
section == options && table == 0 && $0 == "" && ndesc > 0 { desc[++ndesc] = "" }
END {
    if (nopt == 0) { print "readme2man: no options table under " options > "/dev/stderr"; exit 1 }
    upper = toupper(program)
    print ".TH " upper " 1 \"\" \"" program " " version "\" \"User Commands\""
    print ".SH NAME"
    gsub(/-/, "\\-", program)
    print program " \\- " summary
    first = 1
    # A description that opens with a line of code: that line is the synopsis.
    if (ndesc > 0 && desc[1] ~ /^\\fB.*\\fR$/) {
        print ".SH SYNOPSIS"; line(desc[1]); first = 2
        while (first <= ndesc && desc[first] == "") first++
    }
    print ".SH DESCRIPTION"
    for (i = first; i <= ndesc; i++) { if (desc[i] == "") print ".PP"; else line(desc[i]) }
    print ".SH OPTIONS"
    for (i = 1; i <= nopt; i++) { split(opt[i], p, SUBSEP); print ".TP"; line(p[1]); line(p[2]) }
    if (nex > 0) {
        print ".SH EXIT STATUS"
        for (i = 1; i <= nex; i++) { split(ex[i], p, SUBSEP); print ".TP"; line(p[1]); line(p[2]) }
    }
    if (nenv > 0) {
        print ".SH ENVIRONMENT"
        for (i = 1; i <= nenv; i++) { split(env[i], p, SUBSEP); print ".TP"; line(p[1]); line(p[2]) }
    }
    print ".SH SEE ALSO"
    print "The README of the source tree."
}
' "$readme"
