# Prints the names of the programs that a shell script runs, one a line: the interpreter of its #! line and the
# first word of every simple command (after variable assignments and the words that only start one, such as
# "if", "!" or "exec"), inside $(...) too. Quoted text, comments, here-documents, redirection targets and case
# patterns are no commands. A name printed may still be a shell builtin or a function of the script; the caller
# sorts those out. Written for the plain scripts of this tree, not for every shell construct.

# Ends the word being read: prints it when it is a command's name.
function end_word() {
    if (word == "") return
    if (pattern) {
        if (word == "esac") { pattern = 0; cases-- }
    } else if (expect_in) {
        if (word == "in") { expect_in = 0; pattern = 1 }
    } else if (at_start) {
        if (word ~ /^[A-Za-z_][A-Za-z0-9_]*=/ || word ~ /^(if|then|else|elif|do|while|until|exec|command|time|-v)$/) {
            # an assignment, or a word that starts a command: the command's name comes next
        } else {
            if (word == "case") { cases++; expect_in = 1 }
            if (word ~ /^[A-Za-z][A-Za-z0-9_.+-]*$/ && word !~ /^(fi|done|esac|for|case|in)$/) print word
            at_start = 0
        }
    }
    word = ""
}
# A new command starts.
function separate() { end_word(); at_start = 1 }
# Skips from position i of line to the end of the closing text; answers the new position.
function skip_to(closer,   j) {
    j = index(substr(line, i), closer)
    return j > 0 ? i + j + length(closer) - 2 : n
}

FNR == 1 && /^#!/ {
    count = split(substr($0, 3), parts, " ")
    program = parts[1]
    if (program ~ /\/env$/ && count > 1) program = parts[2]
    sub(/.*\//, "", program)
    print program
    next
}
heredoc != "" {
    body = $0
    sub(/^\t*/, "", body)
    if (body == heredoc) heredoc = ""
    next
}
{
    line = $0
    n = length(line)
    if (quote == "" && match(line, /<<-?[ \t]*['"]?[A-Za-z_]+/)) {
        heredoc = substr(line, RSTART, RLENGTH)
        sub(/^<<-?[ \t]*['"]?/, "", heredoc)
    }
    continued = 0
    for (i = 1; i <= n; i++) {
        c = substr(line, i, 1)
        two = substr(line, i, 2)
        if (quote == "'") { if (c == "'") quote = ""; continue }
        if (c == "\\") {
            if (i == n && quote == "") continued = 1
            i++
            if (quote == "") word = word "$"
            continue
        }
        if (quote == "\"") {
            if (c == "\"") quote = ""
            else if (two == "$(" && substr(line, i, 3) != "$((") { stack[++depth] = "\""; quote = ""; i++; separate() }
            continue
        }
        # Outside quotes. Parameter and arithmetic expansions are words, never commands.
        if (c == "'" || c == "\"") { quote = c; word = word "$"; continue }
        if (c == "#" && word == "") break
        if (substr(line, i, 3) == "$((") { i = skip_to("))"); word = word "$"; continue }
        if (two == "${") { i = skip_to("}"); word = word "$"; continue }
        if (two == "$(") { stack[++depth] = ""; i++; separate(); continue }
        if (c == ")" && depth > 0 && !pattern) { end_word(); quote = stack[depth--]; at_start = 0; continue }
        if (pattern) {
            # a case pattern runs up to its ")"
            if (c == ")") { word = ""; pattern = 0; at_start = 1; continue }
            if (c ~ /[ \t|]/) { end_word(); continue }
            word = word c
            continue
        }
        if (two == ";;") { end_word(); pattern = 1; i++; continue }
        if (two == "((") { i = skip_to("))"); separate(); continue }
        if (c == "`" || c ~ /[;&|(){}]/) { separate(); continue }
        if (c == "!" && word == "") continue
        if (c ~ /[<>]/) {
            # a redirection: its target is no command
            end_word()
            while (i < n && substr(line, i + 1, 1) ~ /[<>&0-9-]/) i++
            while (i < n && substr(line, i + 1, 1) ~ /[ \t]/) i++
            target = 1
            continue
        }
        if (c ~ /[ \t]/) {
            if (target) { target = 0; word = "" } else end_word()
            continue
        }
        if (!target) word = word c
    }
    if (target) { target = 0; word = "" }
    if (continued) end_word()
    else if (quote == "" && !pattern) separate()
    else if (pattern) end_word()
}
