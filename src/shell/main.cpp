// dovar-voice: the desktop program. The start-up sequence is not wired in yet;
// the program starts and ends cleanly.
int main() { return 0; }
