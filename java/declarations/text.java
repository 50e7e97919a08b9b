    // --- Log files, clock, constants, texts ---
    public native int bxDomainSetLogFile(int domain, String fileName, boolean append);
    public native int bxGetClock();
    public native double bxINFINITY();
    public native String bxGetAPIID();
    public native String bxRemoveEscapeSequences(String text);
