package bxtest;

import static bxtest.Api.bx;

import java.util.ArrayList;
import java.util.List;

// Reading and building lists of handles.
public final class Lists {
    private Lists() {
    }

    // The handles of a list, up to its terminating 0.
    public static List<Integer> read(int list) {
        List<Integer> items = new ArrayList<>();
        for (int i = 0;; ++i) {
            int item = bx.bxListGetItem(list, i);
            if (item == 0) return items;
            items.add(item);
        }
    }

    // A new list holding the handles and a terminating 0.
    public static int make(int... handles) {
        int list = bx.bxNewList(handles.length + 1);
        for (int i = 0; i < handles.length; ++i) bx.bxListSetItem(list, i, handles[i]);
        bx.bxListSetItem(list, handles.length, 0);
        return list;
    }
}
