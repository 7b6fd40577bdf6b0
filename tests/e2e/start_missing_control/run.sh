"$BIN/skolvar" control no_such_control
