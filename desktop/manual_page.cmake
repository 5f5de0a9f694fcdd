# Makes the manual page: the page written by hand (TEMPLATE, its version already put in) with
# the line ".\" OPTIONS" replaced by the options the program's table lists (OPTIONS_FILE).
file(READ "${TEMPLATE}" page)
file(READ "${OPTIONS_FILE}" options)
string(REPLACE ".\\\" OPTIONS\n" "${options}" page "${page}")
file(WRITE "${OUTPUT}" "${page}")
