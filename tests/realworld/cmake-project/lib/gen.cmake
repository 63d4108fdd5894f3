file(READ ${IN} text)
string(STRIP "${text}" text)
file(WRITE ${OUT} "#define GREETING \"${text}\"\n")
