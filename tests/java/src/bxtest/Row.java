package bxtest;

// A row of a table of calls that must fail: its name and the call.
public final class Row {
    public interface Call {
        int run();
    }

    public final String what;
    public final Call call;

    public Row(String what, Call call) {
        this.what = what;
        this.call = call;
    }

    // Each call returns the mark and leaves usage (1) as the error code.
    public static void expectUsage(Row[] rows, int mark) {
        for (Row row : rows) {
            Check.equal(mark, row.call.run(), row.what);
            Check.code(Api.USAGE, row.what);
        }
    }
}
