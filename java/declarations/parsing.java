    // --- Parsing natives ---
    public native int bxNetParseDomain(Object peer, String fileName, Object listener);
    public native int bxNetParseDomainFromString(Object peer, String text, Object listener);
    public native int bxNetParseClasses(String fileName, int collection, COM.bexil.BXAPI.ClassCollection collectionObject, Object listener);
    public native int bxDomainParseCase(int domain, String fileName, Object listener);
    public native int bxDomainParseCases(int domain, String fileName, Object listener);
    public native int bxDomainParseNodes(int domain, String fileName, Object listener);
