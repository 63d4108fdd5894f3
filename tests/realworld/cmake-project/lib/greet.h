/* Declares what main.c calls: greeting() from greet.c, twice() from util.c. */
const char *greeting(void);
int twice(int);
