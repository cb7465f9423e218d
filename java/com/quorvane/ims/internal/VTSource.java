package com.quorvane.ims.internal;

/** The camera side of a video call; here only the capability record that native code reads. */
public class VTSource {
    /** One camera capability entry; native code reads the six int fields by name. */
    public static class Resolution {
        public int mId;
        public int mMaxWidth;
        public int mMaxHeight;
        public int mDegree;
        public int mFacing;
        public int mHal;

        public Resolution() {}

        public Resolution(int id, int maxWidth, int maxHeight, int degree, int facing, int hal) {
            mId = id;
            mMaxWidth = maxWidth;
            mMaxHeight = maxHeight;
            mDegree = degree;
            mFacing = facing;
            mHal = hal;
        }

        @Override
        public String toString() {
            return "Resolution(id=" + mId + ", " + mMaxWidth + "x" + mMaxHeight + ", degree="
                    + mDegree + ", facing=" + mFacing + ", hal=" + mHal + ")";
        }
    }
}
