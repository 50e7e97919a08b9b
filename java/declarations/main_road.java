    // --- Inference: the main road ---
    public native int bxDomainCompile(int domain);
    public native int bxDomainUncompile(int domain);
    public native int bxDomainPropagate(int domain, int equilibrium, int mode);
    public native int bxDomainGetFirstJunctionTree(int domain);
    public native int bxJTGetRoot(int tree);
    public native int bxJTGetCliques(int tree);
    public native int bxNodeGetTable(int node);
    public native int bxTableGetNodes(int table);
    public native int bxTableGetSize(int table);
    public native int bxTableGetData(int table, double[] target, int start, int count);
    public native int bxTableSetData(int table, double[] source, int start, int count);
    public native int bxNodeSelectState(int node, int state);
    public native int bxNodeEnterFinding(int node, int state, double finding);
    public native double bxNodeGetBelief(int node, int state);
    public native double bxDomainGetNormalizationConstant(int domain);
